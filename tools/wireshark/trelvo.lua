-- Wireshark dissector for the Trelvo firmware update exchange.
--
-- Load it with: wireshark -X lua_script:/usr/share/trelvo/trelvo.lua
--          or:  tshark -X lua_script:/usr/share/trelvo/trelvo.lua -r capture.pcapng
-- or copy it into the personal plugin folder (~/.local/lib/wireshark/plugins/).
--
-- Discovery, UDP port 36. The request (to port 36) and each reply (from it):
--
--   offset 0  2 bytes  magic 0x43 0x21 (not examined in a reply)
--   offset 2  2 bytes  tag   0x30 0x39; a reply without it is no device
--   offset 4  4 bytes  request: zero; reply: the device's IPv4 address
--   offset 8 12 bytes  zero / not examined
--
-- The flash session, TCP port 80, found by its first row (ordinary web traffic
-- on port 80 stays HTTP). Client to device:
--
--   "GET /Program.htm\r\n\r\n", the password and "\r\n", "Flash\r\n",
--   the image size in decimal and "\r\n", then size/256 blocks of 256 bytes.
--
-- Device to client: the login reply, one acknowledgement per block, the
-- closing text. Nothing frames them: the tool reads the login reply with one
-- receive of at most 16 bytes, each acknowledgement with one of at most 2 (only
-- the first byte counts: ' ' accepted, '+' wrong product, '*' flash failed,
-- anything else undefined), and the closing text with one of at most 16. The
-- dissector reads the device's bytes the same way, each receive taking what one
-- TCP segment holds up to its maximum, so a login reply longer than 16 bytes or
-- an acknowledgement that arrives in two pieces decides the following blocks'
-- verdicts here as it does in the tool. The client's rows and blocks are put
-- together across segments however the stream was cut; a segment missing from
-- the capture ends the decoding of that session, with expert information.

local trelvo = Proto("trelvo", "Trelvo firmware update")

-- The defined acknowledgements; every other first byte is undefined, and the
-- tool says "Unknown error" for it.
local ACK_MEANINGS = {
    [0x20] = "accepted",
    [0x2B] = "wrong product (Incorrect ROM for this product)",
    [0x2A] = "flash failed (Flash programming failed)",
}
local ACK_NAMES = {}
for code = 0, 255 do
    ACK_NAMES[code] = ACK_MEANINGS[code] or "undefined (Unknown error)"
end

local f = {
    request = ProtoField.string("trelvo.request", "Request row"),
    password = ProtoField.string("trelvo.password", "Password"),
    command = ProtoField.string("trelvo.command", "Command"),
    login_reply = ProtoField.bytes("trelvo.login_reply", "Login reply"),
    size = ProtoField.uint32("trelvo.size", "Announced size", base.DEC),
    block = ProtoField.uint32("trelvo.block", "Block", base.DEC),
    offset = ProtoField.uint32("trelvo.offset", "Offset", base.DEC),
    data = ProtoField.bytes("trelvo.data", "Block data"),
    ack = ProtoField.uint8("trelvo.ack", "Acknowledgement", base.HEX, ACK_NAMES),
    ack_block = ProtoField.uint32("trelvo.ack.block", "Acknowledges block", base.DEC),
    ack_rest = ProtoField.bytes("trelvo.ack.rest", "Not examined"),
    closing = ProtoField.string("trelvo.closing", "Closing text"),
    unread = ProtoField.bytes("trelvo.unread", "Not read by the tool"),
    extra = ProtoField.bytes("trelvo.extra", "After the last block"),
    part = ProtoField.bytes("trelvo.part", "Part of a row or block, continued in a later segment"),
    retransmitted = ProtoField.bytes("trelvo.retransmitted", "Retransmitted, decoded before"),
    disc_kind = ProtoField.string("trelvo.discovery.kind", "Discovery datagram"),
    disc_magic = ProtoField.uint16("trelvo.discovery.magic", "Magic", base.HEX),
    disc_tag = ProtoField.uint16("trelvo.discovery.tag", "Tag", base.HEX),
    disc_address = ProtoField.ipv4("trelvo.discovery.address", "Device address"),
    disc_rest = ProtoField.bytes("trelvo.discovery.rest", "Not examined"),
    disc_cut = ProtoField.bytes("trelvo.discovery.cut", "Beyond 20 bytes, discarded"),
}
trelvo.fields = {}
for _, field in pairs(f) do
    table.insert(trelvo.fields, field)
end

local e = {
    refused = ProtoExpert.new("trelvo.ack.refused", "The device refused the block",
                              expert.group.RESPONSE_CODE, expert.severity.WARN),
    undefined = ProtoExpert.new("trelvo.ack.undefined",
                                "Undefined acknowledgement: the tool says Unknown error",
                                expert.group.RESPONSE_CODE, expert.severity.ERROR),
    short_block = ProtoExpert.new("trelvo.block.short", "Short block",
                                  expert.group.MALFORMED, expert.severity.ERROR),
    no_ack = ProtoExpert.new("trelvo.ack.missing",
                             "The connection ended without an acknowledgement: Unknown error",
                             expert.group.SEQUENCE, expert.severity.ERROR),
    untagged = ProtoExpert.new("trelvo.discovery.untagged",
                               "Reply without the tag: the tool does not count it",
                               expert.group.MALFORMED, expert.severity.WARN),
    cut_address = ProtoExpert.new("trelvo.discovery.short",
                                  "Tagged reply with its address cut short: not counted",
                                  expert.group.MALFORMED, expert.severity.WARN),
    gap = ProtoExpert.new("trelvo.gap", "Bytes missing from the capture: decoding stops here",
                          expert.group.SEQUENCE, expert.severity.WARN),
}
trelvo.experts = {}
for _, expert_field in pairs(e) do
    table.insert(trelvo.experts, expert_field)
end

-- The bytes of a ByteArray from offset on (subset refuses an empty range).
local function rest_of(bytes, offset)
    if offset >= bytes:len() then
        return ByteArray.new()
    end
    return bytes:subset(offset, bytes:len() - offset)
end

local BLOCK_SIZE = 256
local REQUEST_ROW = "GET /Program.htm\r\n\r\n"
local LOGIN_REPLY_MAX = 16
local ACK_MAX = 2
local CLOSING_MAX = 16

local tcp_stream = Field.new("tcp.stream")
local tcp_seq = Field.new("tcp.seq")
local tcp_len = Field.new("tcp.len")
local tcp_flags_fin = Field.new("tcp.flags.fin")
local tcp_flags_reset = Field.new("tcp.flags.reset")

-- The sessions by TCP stream, and what was decoded in each frame, so that a
-- frame shown again shows the same without decoding again. Wireshark starts
-- every new pass over the capture with init, which empties them.
local sessions = {}
local frames = {}
local streams_seen = {}

function trelvo.init()
    sessions = {}
    frames = {}
    streams_seen = {}
end

local function field_value(field)
    local value = field()
    if value == nil then
        return nil
    end
    return value.value
end

local function endpoint(address, port)
    return tostring(address) .. ":" .. tostring(port)
end

-- ---------------------------------------------------------------------------
-- The client's rows and blocks.

-- Takes the complete rows and blocks from the front of the session's pending
-- bytes, returning them as items.
local function take_client_items(session)
    local items = {}
    while true do
        local pending = session.pending
        local length = pending:len()
        local stage = session.stage
        if length == 0 or stage == "after" then
            break
        end
        if stage == "request" or stage == "password" or stage == "command" or stage == "size" then
            local need
            if stage == "request" then
                need = #REQUEST_ROW
                if length < need then
                    break
                end
            else
                local found = nil
                for i = 0, length - 2 do
                    if pending:get_index(i) == 13 and pending:get_index(i + 1) == 10 then
                        found = i
                        break
                    end
                end
                if found == nil then
                    break
                end
                need = found + 2
            end
            local row = pending:subset(0, need)
            local item = {kind = stage, bytes = row}
            if stage == "size" then
                item.size = tonumber(row:raw(0, need - 2)) or 0
                session.size = item.size
                session.blocks = math.floor((item.size + BLOCK_SIZE - 1) / BLOCK_SIZE)
            end
            table.insert(items, item)
            session.pending = rest_of(pending, need)
            local following = {request = "password", password = "command", command = "size",
                               size = "blocks"}
            session.stage = following[stage]
            if session.stage == "blocks" and session.blocks == 0 then
                session.stage = "after"
            end
        elseif stage == "blocks" then
            if length < BLOCK_SIZE then
                break
            end
            table.insert(items, {kind = "block", block = session.next_block,
                                 bytes = pending:subset(0, BLOCK_SIZE)})
            session.sent_blocks = session.next_block + 1
            session.next_block = session.next_block + 1
            session.pending = rest_of(pending, BLOCK_SIZE)
            if session.next_block >= session.blocks then
                session.stage = "after"
            end
        end
    end
    if session.stage == "after" and session.pending:len() > 0 then
        table.insert(items, {kind = "extra", bytes = session.pending})
        session.pending = ByteArray.new()
    end
    return items
end

-- ---------------------------------------------------------------------------
-- The device's answers, read as the tool's receives read them.
--
-- The tool receives in its program's order, whatever the device sends: the
-- login reply, then the acknowledgement of each block (it sends block 0 right
-- after the size line and each further block right after the previous one was
-- accepted), then the closing text. Each receive takes at most its maximum
-- from the device's bytes that have arrived; here, from one TCP segment, as
-- when the device's answers arrive one at a time.

local function receive_maximum(session)
    if session.receive == "login" then
        return LOGIN_REPLY_MAX
    elseif session.receive == "ack" then
        return ACK_MAX
    elseif session.receive == "closing" then
        return CLOSING_MAX
    end
    return nil
end

-- What the tool receives next, once the previous receive is done.
local function next_receive(session)
    if session.receive == "done" then
        return
    end
    if session.blocks ~= nil and session.next_ack >= session.blocks then
        session.receive = "closing"
    else
        session.receive = "ack"
    end
end

-- Runs the receives that can run now, adding what they took to items.
local function run_receives(session, items)
    while #session.queue > 0 do
        local maximum = receive_maximum(session)
        if maximum == nil then
            break
        end
        local segment = session.queue[1]
        local n = math.min(maximum, segment.bytes:len())
        local item = {from_client = false, source = segment.frame, at = segment.at,
                      length = n, bytes = segment.bytes:subset(0, n)}
        segment.bytes = rest_of(segment.bytes, n)
        segment.at = segment.at + n
        if segment.bytes:len() == 0 then
            table.remove(session.queue, 1)
        end
        if session.receive == "login" then
            item.kind = "login_reply"
            session.receive = "wait"
        elseif session.receive == "ack" then
            item.kind = "ack"
            item.block = session.next_ack
            item.code = item.bytes:get_index(0)
            session.next_ack = session.next_ack + 1
            session.receive = item.code == 0x20 and "wait" or "done"
        else
            item.kind = "closing"
            session.receive = "done"
        end
        table.insert(items, item)
        if session.receive == "wait" then
            next_receive(session)
        end
    end
end

local function take_device_bytes(session, bytes, frame, at, items)
    if session.receive == "done" then
        table.insert(items, {kind = "unread", from_client = false, source = frame, at = at,
                             length = bytes:len()})
        return
    end
    table.insert(session.queue, {frame = frame, at = at, bytes = bytes})
    run_receives(session, items)
    -- Once the tool has stopped reading, the rest is never read.
    if session.receive == "done" then
        for _, segment in ipairs(session.queue) do
            table.insert(items, {kind = "unread", from_client = false, source = segment.frame,
                                 at = segment.at, length = segment.bytes:len(),
                                 bytes = segment.bytes})
        end
        session.queue = {}
    end
end

-- ---------------------------------------------------------------------------
-- The tree.

local function show_client_item(tree, item, tvb, pinfo)
    local length = item.bytes:len()
    local range
    if item.at ~= nil then
        range = tvb(item.at, length)
    else
        local name = item.kind == "block" and ("Block " .. item.block) or "Row"
        range = item.bytes:tvb(name .. " (reassembled)")(0, length)
    end
    if item.kind == "request" then
        tree:add(f.request, range, range:string():sub(1, -5))
        return "Request"
    elseif item.kind == "password" then
        tree:add(f.password, range(0, length - 2))
        return "Password"
    elseif item.kind == "command" then
        tree:add(f.command, range(0, length - 2))
        return "Command " .. range(0, length - 2):string()
    elseif item.kind == "size" then
        tree:add(f.size, range(0, length - 2), item.size)
        return "Size " .. item.size
    elseif item.kind == "block" then
        local subtree = tree:add(trelvo, range, "Block " .. item.block)
        subtree:add(f.block, range, item.block):set_generated()
        subtree:add(f.offset, range, item.block * BLOCK_SIZE):set_generated()
        subtree:add(f.data, range)
        return "Block " .. item.block
    else
        tree:add(f.extra, range)
        return "After the last block"
    end
end

local function show_device_item(tree, item, tvb, pinfo)
    local range
    if item.source == pinfo.number then
        range = tvb(item.at, item.length)
    else
        range = item.bytes:tvb("Received in frame " .. item.source)(0, item.length)
    end
    if item.kind == "login_reply" then
        tree:add(f.login_reply, range)
        return "Login reply"
    elseif item.kind == "ack" then
        local subtree = tree:add(trelvo, range, "Acknowledgement of block " .. item.block)
        local code = subtree:add(f.ack, range(0, 1))
        subtree:add(f.ack_block, range(0, 1), item.block):set_generated()
        if item.length > 1 then
            subtree:add(f.ack_rest, range(1, item.length - 1))
        end
        local name = ACK_MEANINGS[item.code]
        if item.code == 0x2B or item.code == 0x2A then
            code:add_proto_expert_info(e.refused, "Block " .. item.block .. " refused: " .. name)
        elseif item.code ~= 0x20 then
            code:add_proto_expert_info(e.undefined, string.format(
                "Block %d: undefined acknowledgement 0x%02x: the tool says Unknown error",
                item.block, item.code))
            name = "undefined"
        end
        return "Ack " .. item.block .. " " .. name
    elseif item.kind == "closing" then
        local text = range:raw()
        local zero = text:find("\0", 1, true)
        if zero ~= nil then
            text = text:sub(1, zero - 1)
        end
        tree:add(f.closing, range, text)
        return "Closing text"
    else
        tree:add(f.unread, range)
        return "Not read by the tool"
    end
end

-- ---------------------------------------------------------------------------
-- Finding and following a session.

-- The segment's bytes are the request row, or its start when the segment is
-- shorter.
local function starts_like_request(tvb)
    local n = math.min(tvb:len(), #REQUEST_ROW)
    return n > 0 and tvb(0, n):raw() == REQUEST_ROW:sub(1, n)
end

-- Decodes one TCP segment of a session; returns the items in order, each
-- with its direction.
local function decode_segment(session, tvb, pinfo)
    local from_client = endpoint(pinfo.src, pinfo.src_port) == session.client
    local seq = field_value(tcp_seq)
    local side = from_client and session.client_side or session.device_side
    local length = tvb:len()
    local skip = 0
    if seq ~= nil and side.next_seq ~= nil then
        if seq + length <= side.next_seq then
            return {{kind = "retransmitted", at = 0, length = length}}
        elseif seq < side.next_seq then
            skip = side.next_seq - seq
        elseif seq > side.next_seq then
            session.broken = true
        end
    end
    if session.broken then
        return {{kind = "gap", at = 0, length = length}}
    end
    if seq ~= nil then
        side.next_seq = seq + length
    end
    local bytes = tvb(skip, length - skip):bytes()
    local items = {}
    if skip > 0 then
        table.insert(items, {kind = "retransmitted", at = 0, length = skip})
    end
    if from_client then
        -- Where each taken item starts in this segment, when it lies wholly in it.
        local before = session.pending:len()
        session.pending:append(bytes)
        local taken = take_client_items(session)
        local consumed = 0
        for _, item in ipairs(taken) do
            local start = consumed - before
            if start >= 0 then
                item.at = skip + start
            end
            consumed = consumed + item.bytes:len()
            table.insert(items, item)
        end
        if session.pending:len() > 0 then
            local part = math.min(session.pending:len(), length - skip)
            table.insert(items, {kind = "part", at = length - part, length = part})
        end
        session.partial_block = session.stage == "blocks" and session.pending:len() > 0
        for _, item in ipairs(items) do
            item.from_client = true
        end
    else
        take_device_bytes(session, bytes, pinfo.number, skip, items)
    end
    return items
end

local function show_items(items, tvb, pinfo, tree)
    local subtree = tree:add(trelvo, tvb(), "Trelvo flash session")
    local info = {}
    for _, item in ipairs(items) do
        local said
        if item.kind == "retransmitted" then
            subtree:add(f.retransmitted, tvb(item.at, item.length))
        elseif item.kind == "gap" then
            subtree:add_proto_expert_info(e.gap)
        elseif item.kind == "part" then
            subtree:add(f.part, tvb(item.at, item.length))
        elseif item.from_client then
            said = show_client_item(subtree, item, tvb, pinfo)
        else
            said = show_device_item(subtree, item, tvb, pinfo)
        end
        if said ~= nil then
            table.insert(info, said)
        end
    end
    if #info > 0 then
        pinfo.cols.info = table.concat(info, ", ")
    elseif #items > 0 and items[#items].kind == "part" then
        pinfo.cols.info = "Continued in the next segment"
    end
end

-- The session of this segment's stream: known, new (its first client bytes
-- are the request row) or none.
local function session_of(tvb, pinfo)
    local stream = field_value(tcp_stream)
    if stream == nil then
        return nil
    end
    local session = sessions[stream]
    if session ~= nil then
        return session
    end
    -- Only the first bytes of a connection can start a session: the client
    -- speaks first, with the request row. A capture that begins in the
    -- middle of a session cannot be decoded and is left to others.
    if streams_seen[stream] then
        return nil
    end
    streams_seen[stream] = true
    if not starts_like_request(tvb) then
        return nil
    end
    session = {
        client = endpoint(pinfo.src, pinfo.src_port),
        stage = "request", pending = ByteArray.new(), next_block = 0, sent_blocks = 0,
        receive = "login", next_ack = 0, queue = {},
        client_side = {}, device_side = {},
    }
    sessions[stream] = session
    return session
end

local function dissect_session(tvb, pinfo, tree)
    local key = pinfo.number
    local items = frames[key]
    if items == nil then
        -- Not decoded since the last start (init): every pass over the
        -- capture after one goes through the frames in order again.
        local session = session_of(tvb, pinfo)
        if session == nil then
            return 0
        end
        items = decode_segment(session, tvb, pinfo)
        frames[key] = items
    end
    pinfo.cols.protocol = "TRELVO"
    show_items(items, tvb, pinfo, tree)
    return tvb:len()
end

-- As a heuristic dissector on TCP: a stream whose first client bytes are the
-- request row (or the start of it) is a flash session.
local function heuristic(tvb, pinfo, tree)
    return dissect_session(tvb, pinfo, tree) > 0
end
trelvo:register_heuristic("tcp", heuristic)

-- On port 80 the web's own dissector would otherwise take the session before
-- any heuristic is tried; everything that is not a flash session goes to it.
local tcp_ports = DissectorTable.get("tcp.port")
local web = tcp_ports:get_dissector(80)
local session_or_web = Proto("trelvo_port80", "Trelvo flash session or web traffic on port 80")
function session_or_web.dissector(tvb, pinfo, tree)
    local done = dissect_session(tvb, pinfo, tree)
    if done > 0 then
        return done
    end
    if web ~= nil then
        return web:call(tvb, pinfo, tree)
    end
    return 0
end
tcp_ports:add(80, session_or_web)

-- A short block, or a block never answered, shows only when the connection
-- ends: at a FIN or a reset in either direction.
local ends = Proto("trelvo_end", "Trelvo session end")
local ended = {}
function ends.init()
    ended = {}
end
function ends.dissector(tvb, pinfo, tree)
    local fin = field_value(tcp_flags_fin)
    local reset = field_value(tcp_flags_reset)
    if not fin and not reset then
        return
    end
    local stream = field_value(tcp_stream)
    local session = stream ~= nil and sessions[stream] or nil
    if session == nil then
        return
    end
    local found = ended[pinfo.number]
    if found == nil then
        found = {}
        if session.partial_block and not session.short_reported then
            session.short_reported = true
            found.short = {block = session.next_block, bytes = session.pending:len()}
        elseif session.receive == "ack" and session.sent_blocks > session.next_ack and
            not session.missing_reported then
            session.missing_reported = true
            found.missing = session.next_ack
        end
        ended[pinfo.number] = found
    end
    if found == nil or (found.short == nil and found.missing == nil) then
        return
    end
    local subtree = tree:add(trelvo, tvb(0, 0), "Trelvo flash session ended")
    if found.short ~= nil then
        subtree:add(f.block, tvb(0, 0), found.short.block):set_generated()
        subtree:add_proto_expert_info(e.short_block, string.format(
            "Short block %d: %d of 256 bytes before the connection ended",
            found.short.block, found.short.bytes))
    end
    if found.missing ~= nil then
        subtree:add_proto_expert_info(e.no_ack, string.format(
            "Block %d was never acknowledged: the tool says Unknown error", found.missing))
    end
end
register_postdissector(ends)

-- ---------------------------------------------------------------------------
-- Discovery.

local discovery = Proto("trelvo_discovery", "Trelvo discovery")
function discovery.dissector(tvb, pinfo, tree)
    local length = tvb:len()
    pinfo.cols.protocol = "TRELVO"
    local request = pinfo.dst_port == 36
    local subtree = tree:add(trelvo, tvb(), request and "Trelvo discovery request"
                                                    or "Trelvo discovery reply")
    subtree:add(f.disc_kind, request and "request" or "reply"):set_generated()
    local examined = math.min(length, 20)
    if length >= 2 then
        subtree:add(f.disc_magic, tvb(0, 2))
    end
    local tagged = length >= 4 and tvb(2, 2):uint() == 0x3039
    if length >= 4 then
        subtree:add(f.disc_tag, tvb(2, 2))
    end
    if request then
        if examined > 4 then
            subtree:add(f.disc_rest, tvb(4, examined - 4))
        end
        pinfo.cols.info = "Discovery request"
    elseif not tagged then
        subtree:add_proto_expert_info(e.untagged)
        pinfo.cols.info = "Discovery reply without the tag"
    elseif length < 8 then
        subtree:add_proto_expert_info(e.cut_address)
        pinfo.cols.info = "Discovery reply, address cut short"
    else
        subtree:add(f.disc_address, tvb(4, 4))
        if examined > 8 then
            subtree:add(f.disc_rest, tvb(8, examined - 8))
        end
        pinfo.cols.info = "Discovery reply from device " .. tostring(tvb(4, 4):ipv4())
    end
    if length > 20 then
        subtree:add(f.disc_cut, tvb(20, length - 20))
    end
    return length
end
DissectorTable.get("udp.port"):add(36, discovery)
