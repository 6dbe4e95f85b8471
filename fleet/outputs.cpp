// Whether the places the results, transcripts and records go to are safe to
// write and can be written as the run will write them, decided from what
// the system says of them (platform/file_identity.h). Pure functions of
// those facts: each gives the reason for a refusal, or "" for none.
//
// The rules are the system's own, applied whatever the system is set to:
// a link in a folder that every user may write and that has the sticky bit
// is followed only when its owner is the user following it or the folder's
// owner (Linux's protected_symlinks does the same for opens, but the
// results are replaced by a rename onto the link's target, which it does
// not cover); in a sticky folder a file is replaced only by its owner, the
// folder's owner or root.
#include <string>

#include "fleet/fleet.h"

std::string LinkRefusal(const LinkMet& link, long long user) {
    if (!link.folderShared || link.owner == user || link.owner == link.folderOwner)
        return "";
    return "'" + link.path +
           "' is a link of another user's in a folder that every user may write (sticky), "
           "which is not followed";
}

std::string ReplaceRefusal(const ReplaceFacts& facts) {
    if (facts.fixed)
        return "it is marked so that it cannot be replaced (immutable, append-only or "
               "read-only)";
    if (facts.folderFixed)
        return "its folder is marked so that nothing in it can be replaced (immutable or "
               "append-only)";
    if (facts.exists && facts.folderSticky && facts.user > 0 && facts.owner != facts.user &&
        facts.folderOwner != facts.user)
        return "it is another user's in a folder with the sticky bit, where only its owner "
               "may replace it";
    return "";
}

std::string FolderRefusal(const FolderFacts& facts) {
    if (facts.owner > 0 && facts.user >= 0 && facts.owner != facts.user)
        return "the folder is another user's, who could put links or files in it in place of "
               "what is written there";
    if (facts.othersWrite && !facts.sticky)
        return "every user may write the folder and it has no sticky bit, so any of them could "
               "put links or files in it in place of what is written there";
    return "";
}
