// Peer descriptors and their text form.
#include <gtest/gtest.h>

#include <string>

#include "nimbret/dht/core/node/Node.h"

using NIMBRET::DHT::CORE::NODE::Node;

namespace {

TEST(Node, BuiltFromNumbers) {
  Node n("192.168.1.10", 157, 8080);
  EXPECT_EQ("157@192.168.1.10:8080", n.toString());
  EXPECT_EQ(157u, n.getId());
  EXPECT_EQ("157", n.getIdString());
  EXPECT_EQ("192.168.1.10", n.getIp());
  EXPECT_EQ(8080, n.getPort());
  EXPECT_EQ("0@localhost:12345", Node("localhost", 12345).toString());
  // The identifier text is the signed reading of the number.
  EXPECT_EQ("-1@h:1", Node("h", 0xFFFFFFFFu, 1).toString());
}

TEST(Node, ReadsTheTextFormWithoutValidation) {
  struct Case { std::string text, nidS; uint32_t nid; std::string ip; int32_t port; };
  const Case cases[] = {
      {"157@192.168.1.10:8080", "157", 157, "192.168.1.10", 8080},
      {"007@10.0.0.1:80", "007", 7, "10.0.0.1", 80},
      {"", "", 0, "", 0},
      {"12@host", "12", 12, "host", 12},          // no colon: port read from the whole text
      {"host:80", "host:80", 0, "host", 80},      // no "@"
      {"5@1.2.3.4:80/x", "5", 5, "1.2.3.4", 80},  // reading stops at the first non-digit
      {"1:2@h", "1:2", 1, "h", 2},                // colon before "@": address runs to the end
      {"3@::1:80", "3", 3, "", 0},                // the first colon ends the address
      {"@:", "", 0, "", 0},
      {"x@y:z", "x", 0, "y", 0},
      // Huge numbers read as the C library's atoi does: cut to 32 bits.
      {"99999999999@h:99999999999", "99999999999", 1215752191u, "h", 1215752191},
      {"-4@h:-7", "-4", static_cast<uint32_t>(-4), "h", -7},
      {" 42@h: 9", " 42", 42, "h", 9},
  };
  for (const auto& c : cases) {
    Node n(c.text);
    EXPECT_EQ(c.nidS, n.getIdString()) << c.text;
    EXPECT_EQ(c.nid, n.getId()) << c.text;
    EXPECT_EQ(c.ip, n.getIp()) << c.text;
    EXPECT_EQ(c.port, n.getPort()) << c.text;
  }
  EXPECT_EQ("@:0", Node("").toString());
  EXPECT_EQ("007@10.0.0.1:80", Node("007@10.0.0.1:80").toString());
}

TEST(Node, Equality) {
  Node a("10.0.0.1", 7, 80);
  EXPECT_TRUE(a.equals(&a));
  EXPECT_FALSE(a.equals(nullptr));
  Node read(a.toString());
  EXPECT_TRUE(a.equals(&read));
  Node padded("007@10.0.0.1:80");  // differs only in the identifier text
  EXPECT_TRUE(a.equals(&padded));
  const Node others[] = {Node("10.0.0.1", 8, 80), Node("10.0.0.1", 7, 81), Node("10.0.0.2", 7, 80)};
  for (const auto& o : others) EXPECT_FALSE(a.equals(&o)) << o.toString();
}

TEST(Node, SettersKeepTheIdentifierTextInStep) {
  Node n("h", 1, 2);
  n.setId(300);
  EXPECT_EQ("300@h:2", n.toString());
  n.setIdString("012");
  EXPECT_EQ(12u, n.getNid());
  n.setIp("x");
  n.setPort(9);
  EXPECT_EQ("012@x:9", n.toString());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Node::tokenize("@a@@b:c:", "@:"));
  EXPECT_TRUE(Node::tokenize("", "@").empty());
}

}  // namespace
