// The rules for where trelvo-fleet writes, as tables of what the system
// says: uid 1000 runs the fleet, 1001 is another user, 0 is root.
#include <gtest/gtest.h>

#include <string>

#include "fleet/fleet.h"

namespace {

TEST(FleetOutputs, LinksInSharedFoldersAreFollowedOnlyAsTheSystemWould) {
    struct Row {
        long long owner;
        long long folderOwner;
        int shared;
        long long user;
        bool refused;
    };
    const Row rows[] = {
        {1001, 0, 1, 1000, true},                                    // another user's link in /tmp
        {1001, 0, 1, 0, true},                                       // root is not spared
        {1000, 0, 1, 1000, false},                                   // one's own link
        {0, 0, 1, 1000, false},                                      // the folder owner's link
        {1001, 1001, 1, 1000, false}, {1001, 1001, 0, 1000, false},  // not a shared folder
        {1001, 0, 0, 1000, false},
    };
    for (const Row& row : rows) {
        LinkMet link;
        link.path = "/tmp/r.csv";
        link.owner = row.owner;
        link.folderOwner = row.folderOwner;
        link.folderShared = row.shared;
        std::string refusal = LinkRefusal(link, row.user);
        EXPECT_EQ(!refusal.empty(), row.refused)
            << row.owner << " " << row.folderOwner << " " << row.shared << " " << row.user;
        if (row.refused) {
            EXPECT_NE(refusal.find("'/tmp/r.csv'"), std::string::npos) << refusal;
        }
    }
}

TEST(FleetOutputs, ReplacingNeedsWhatTheRenameNeeds) {
    struct Row {
        int exists;
        long long owner;
        int fixed;
        long long folderOwner;
        int sticky;
        int folderFixed;
        long long user;
        const char* refusal;  // a word of the reason, or "" for none
    };
    const Row rows[] = {
        {1, 1001, 0, 0, 1, 0, 1000, "sticky"},  // another user's file in /tmp
        {1, 1000, 0, 0, 1, 0, 1000, ""},
        {1, 1001, 0, 1000, 1, 0, 1000, ""},  // in one's own sticky folder
        {1, 1001, 0, 1002, 1, 0, 0, ""},     // root may
        {1, 1001, 0, 0, 0, 0, 1000, ""},     // no sticky bit: the folder's write access decides
        {0, -1, 0, 0, 1, 0, 1000, ""},       // a new file
        {1, 1000, 1, 1000, 0, 0, 1000, "immutable"},
        {1, 1000, 1, 1000, 0, 0, 0, "immutable"},  // root neither
        {0, -1, 0, 1000, 0, 1, 1000, "its folder"},
        {1, -1, 1, -1, 0, 0, -1, "read-only"},  // Windows: no owners
        {1, -1, 0, -1, 0, 0, -1, ""},
    };
    for (const Row& row : rows) {
        ReplaceFacts facts;
        facts.exists = row.exists;
        facts.owner = row.owner;
        facts.fixed = row.fixed;
        facts.folderOwner = row.folderOwner;
        facts.folderSticky = row.sticky;
        facts.folderFixed = row.folderFixed;
        facts.folderWritable = 1;
        facts.user = row.user;
        std::string refusal = ReplaceRefusal(facts);
        if (*row.refusal == '\0') {
            EXPECT_EQ(refusal, "") << row.owner << " " << row.user;
        } else {
            EXPECT_NE(refusal.find(row.refusal), std::string::npos)
                << refusal << " (wanted " << row.refusal << ")";
        }
    }
}

TEST(FleetOutputs, FoldersOthersMayChangeAreRefused) {
    struct Row {
        long long owner;
        int othersWrite;
        int sticky;
        long long user;
        const char* refusal;
    };
    const Row rows[] = {
        {1000, 0, 0, 1000, ""},
        {0, 0, 0, 1000, ""},  // root's folder, such as /var/log
        {1001, 0, 0, 1000, "another user's"},
        {1001, 0, 0, 0, "another user's"},
        {0, 1, 1, 1000, ""},  // /tmp
        {1000, 1, 0, 1000, "no sticky bit"},
        {-1, 0, 0, -1, ""},  // Windows
    };
    for (const Row& row : rows) {
        FolderFacts facts;
        facts.owner = row.owner;
        facts.othersWrite = row.othersWrite;
        facts.sticky = row.sticky;
        facts.user = row.user;
        std::string refusal = FolderRefusal(facts);
        if (*row.refusal == '\0') {
            EXPECT_EQ(refusal, "") << row.owner << " " << row.user;
        } else {
            EXPECT_NE(refusal.find(row.refusal), std::string::npos) << refusal;
        }
    }
}

}  // namespace
