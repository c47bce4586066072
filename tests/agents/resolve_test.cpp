// Reading a typed server address and the user names a connection test tries.
#include "agents/resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agents::remote::Address;
using agents::remote::candidate_users;
using agents::remote::parse_address;

constexpr const char* kEnterAddress = "Enter the server's address, such as 203.0.113.10.";
constexpr const char* kBadPort = "The port must be a number from 1 to 65535.";

TEST(ServerAddress, ReadsTheFormsUsersType) {
  struct Case {
    std::string text;
    Address address;
  };
  for (const Case& c : std::vector<Case>{
           {"ssh://deploy@203.0.113.10:2222/", {"deploy", "203.0.113.10", 2222}},
           {"203.0.113.10", {"", "203.0.113.10", 22}},
           {"  root @ 203.0.113.10  ", {"root", "203.0.113.10", 22}},
           {"ssh://ssh://box//", {"", "box", 22}},
           {"a@b@203.0.113.10", {"a@b", "203.0.113.10", 22}},
           {"2001:db8::1", {"", "2001:db8::1", 22}},
           {"2001:db8::1:22", {"", "2001:db8::1:22", 22}},
           {"host:", {"", "host:", 22}},
           {"host:ab", {"", "host:ab", 22}},
           {"host:022", {"", "host", 22}},
           {"host:65535", {"", "host", 65535}},
       }) {
    auto parsed = parse_address(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.address) << c.text;
  }
}

TEST(ServerAddress, RefusesWhatNamesNoServer) {
  struct Case {
    std::string text, sentence;
  };
  for (const Case& c : std::vector<Case>{{"", kEnterAddress},
                                         {"  ssh:/// ", kEnterAddress},
                                         {"root@", kEnterAddress},
                                         {":22", kEnterAddress},
                                         {"host:0", kBadPort},
                                         {"host:65536", kBadPort},
                                         {"host:000000000000000000000000022", "" /* 22 */},
                                         {"host:99999999999999999999999", kBadPort}}) {
    auto parsed = parse_address(c.text);
    if (c.sentence.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.sentence) << c.text;
  }
}

TEST(CandidateUsers, CleansOrdersAndDropsRepeats) {
  EXPECT_EQ(candidate_users("  Ubuntu ", "root"),
            (std::vector<std::string>{"ubuntu", "root", "debian", "admin", "ec2-user"}));
  EXPECT_EQ(candidate_users("Jo Smith", "b\xc3\xa9la"),
            (std::vector<std::string>{"josmith", "root", "ubuntu", "debian", "admin", "ec2-user"}));
  EXPECT_EQ(candidate_users("", "-x"),
            (std::vector<std::string>{"root", "ubuntu", "debian", "admin", "ec2-user"}));
}

}  // namespace
