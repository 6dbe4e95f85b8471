#include "wire.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "log.h"

namespace {

// A frame held back for reordering waits at most this long for a frame to overtake it; with
// no traffic behind it, it is only late.
constexpr long REORDER_HOLD_MS = 50;

struct Frame {
    int direction;
    bool holdBack;
    std::string bytes;
};

struct Held {
    long releaseMs;
    std::string bytes;
};

struct Counts {
    unsigned long frames = 0;
    unsigned long segments = 0;  // TCP segments with data
    unsigned long datagrams = 0;
    unsigned long lost = 0;
    unsigned long duplicated = 0;
    unsigned long reordered = 0;
};

std::mutex Lock;
std::condition_variable Changed;
std::multimap<long, Frame> Queue;  // by the time each frame is due, in arrival order
std::vector<Held> Holding[2];
std::mt19937_64 Random[2];
Counts Tally[2];
WireDeliver Deliver = nullptr;
// True while the wire's thread hands frames on without the lock: they have left the queue
// but not yet the wire.
bool Busy = false;

const WireImpairment& Impairment(int direction) {
    return direction == WIRE_IN ? Settings.wireIn : Settings.wireOut;
}

// True when the Ethernet frame holds an IPv4 TCP segment with data in it.
bool CarriesData(const std::string& frame) {
    const size_t ETHERNET_HEADER = 14;
    if (frame.size() < ETHERNET_HEADER + 20 || frame[12] != 0x08 || frame[13] != 0x00) {
        return false;
    }
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(frame.data()) + 14;
    size_t ipHeader = (ip[0] & 0x0F) * 4u;
    size_t total = ip[2] * 256u + ip[3];
    if (ip[9] != 6 || frame.size() < ETHERNET_HEADER + ipHeader + 20 || total < ipHeader + 20) {
        return false;
    }
    size_t tcpHeader = (ip[ipHeader + 12] >> 4) * 4u;
    return total > ipHeader + tcpHeader;
}

// True when the Ethernet frame holds an IPv4 UDP datagram.
bool IsDatagram(const std::string& frame) {
    const size_t ETHERNET_HEADER = 14;
    return frame.size() >= ETHERNET_HEADER + 20 && frame[12] == 0x08 && frame[13] == 0x00 &&
           frame[ETHERNET_HEADER + 9] == 17;
}

// True with the given chance in percent.
bool Chance(int direction, double percent) {
    if (percent <= 0) {
        return false;
    }
    double draw = static_cast<double>(Random[direction]() >> 11) * (1.0 / 9007199254740992.0);
    return draw * 100 < percent;
}

long Lateness(int direction) {
    const WireImpairment& wire = Impairment(direction);
    long late = wire.delayMs;
    if (wire.jitterMs > 0) {
        long span = 2 * wire.jitterMs + 1;
        late += static_cast<long>(Random[direction]() % static_cast<unsigned long>(span)) -
                wire.jitterMs;
    }
    return late > 0 ? late : 0;
}

// The wire's thread: frames leave in the order they fall due. A frame chosen for reordering
// is put aside when it falls due and leaves right behind the next frame of its direction.
void Run() {
    std::unique_lock<std::mutex> guard(Lock);
    for (;;) {
        long now = NowMs();
        long next = -1;
        std::vector<std::pair<int, std::string>> leaving;
        while (!Queue.empty() && Queue.begin()->first <= now) {
            Frame frame = std::move(Queue.begin()->second);
            Queue.erase(Queue.begin());
            if (frame.holdBack) {
                Holding[frame.direction].push_back({now + REORDER_HOLD_MS, std::move(frame.bytes)});
                continue;
            }
            leaving.emplace_back(frame.direction, std::move(frame.bytes));
            for (Held& held : Holding[frame.direction]) {
                leaving.emplace_back(frame.direction, std::move(held.bytes));
            }
            Holding[frame.direction].clear();
        }
        for (int direction = 0; direction < 2; ++direction) {
            std::vector<Held>& held = Holding[direction];
            for (size_t i = 0; i < held.size();) {
                if (held[i].releaseMs <= now) {
                    leaving.emplace_back(direction, std::move(held[i].bytes));
                    held.erase(held.begin() + static_cast<long>(i));
                } else {
                    next = next < 0 || held[i].releaseMs < next ? held[i].releaseMs : next;
                    ++i;
                }
            }
        }
        if (!Queue.empty()) {
            long due = Queue.begin()->first;
            next = next < 0 || due < next ? due : next;
        }
        if (!leaving.empty()) {
            Busy = true;
            guard.unlock();
            for (const auto& frame : leaving) {
                Deliver(frame.first, frame.second);
            }
            guard.lock();
            Busy = false;
            continue;
        }
        if (next < 0) {
            Changed.wait(guard);
        } else {
            Changed.wait_for(guard, std::chrono::milliseconds(next - now));
        }
    }
}

// Counts a frame of one kind (a TCP segment with data, a UDP datagram) and says whether its
// number in this direction is one chosen to be lost, logging it when it is.
bool ChosenToLose(int direction, const char* kind, bool ofKind, unsigned long& counted,
                  const std::set<long>& chosen) {
    if (!ofKind) {
        return false;
    }
    ++counted;
    if (chosen.count(static_cast<long>(counted)) == 0) {
        return false;
    }
    Log("wire %s %s %lu dropped", direction == WIRE_IN ? "in" : "out", kind, counted);
    return true;
}

}  // namespace

void StartWire(unsigned long long seed, WireDeliver deliver) {
    Deliver = deliver;
    Random[WIRE_IN].seed(seed * 2 + 1);
    Random[WIRE_OUT].seed(seed * 2 + 2);
    std::thread(Run).detach();
}

void PassFrame(int direction, const std::string& frame) {
    const WireImpairment& wire = Impairment(direction);
    std::lock_guard<std::mutex> guard(Lock);
    Counts& tally = Tally[direction];
    ++tally.frames;
    if (ChosenToLose(direction, "segment", CarriesData(frame), tally.segments, wire.dropSegments) ||
        ChosenToLose(direction, "datagram", IsDatagram(frame), tally.datagrams,
                     wire.dropDatagrams)) {
        ++tally.lost;
        return;
    }
    if (Chance(direction, wire.lossPercent)) {
        ++tally.lost;
        return;
    }
    int copies = 1;
    if (Chance(direction, wire.duplicatePercent)) {
        ++tally.duplicated;
        copies = 2;
    }
    long now = NowMs();
    for (int i = 0; i < copies; ++i) {
        bool holdBack = Chance(direction, wire.reorderPercent);
        tally.reordered += holdBack ? 1 : 0;
        Queue.emplace(now + Lateness(direction), Frame{direction, holdBack, frame});
    }
    Changed.notify_one();
}

bool WireIdle() {
    std::lock_guard<std::mutex> guard(Lock);
    return Queue.empty() && Holding[WIRE_IN].empty() && Holding[WIRE_OUT].empty() && !Busy;
}

void LogWireCounts() {
    std::lock_guard<std::mutex> guard(Lock);
    for (int direction = 0; direction < 2; ++direction) {
        if (!Impaired(Impairment(direction))) {
            continue;
        }
        const Counts& tally = Tally[direction];
        Log("wire %s frames %lu lost %lu duplicated %lu held-back %lu",
            direction == WIRE_IN ? "in" : "out", tally.frames, tally.lost, tally.duplicated,
            tally.reordered);
    }
}
