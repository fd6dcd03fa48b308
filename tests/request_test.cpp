// Peer requests and their wire form.
#include <gtest/gtest.h>

#include <string>

#include "nimbret/dht/core/protocols/chord/ChordTransportCode.h"
#include "nimbret/dht/utils/request/Request.h"
#include "nimbret/utils/utils.h"

using namespace NIMBRET::DHT::CORE::PROTOCOLS::CHORD;
using NIMBRET::DHT::UTILS::REQUEST::Request;

namespace {

// Builds a request for overlay "overlay", adding the arguments in list order; the overlay name
// never appears in the wire forms below.
Request make(int code, std::initializer_list<std::pair<std::string, std::string>> args) {
  Request r("overlay", code);
  for (const auto& a : args) r.addArg(a.first, a.second);
  return r;
}

TEST(Request, RendersEveryPathInKeyOrder) {
  struct Case { Request request; std::string wire; };
  // Expected wire forms: arguments sorted by key byte order ("Key" before "key"), values
  // percent-encoded (space %20, '@' %40, ':' %3A), and checksum=0 always last, even with no
  // arguments.
  const Case cases[] = {
      {make(GETPRED, {}), "/getpred?checksum=0"},
      {make(FINDSUCC, {{"id", "137"}}), "/findsucc?id=137&checksum=0"},
      {make(FINDSUCC, {{"overlay_id", "my node"}, {"id", "137"}}),
       "/findsucc?id=137&overlay_id=my%20node&checksum=0"},
      {make(PUT, {{"value", "b c"}, {"key", "a"}}), "/put?key=a&value=b%20c&checksum=0"},
      {make(NOTIF, {{"node", "157@10.0.0.5:8080"}}), "/notif?node=157%4010.0.0.5%3A8080&checksum=0"},
      {make(JOIN, {}), "/join?checksum=0"},
      {make(GET, {{"key", ""}}), "/get?key=&checksum=0"},
      {make(REMOVEKEY, {{"key", "k"}, {"Key", "K"}}), "/removekey?Key=K&key=k&checksum=0"},
      {make(SETSUCC, {{"successor", "1@h:2"}}), "/setsucc?successor=1%40h%3A2&checksum=0"},
      {make(SETPRED, {{"predecessor", "1@h:2"}}), "/setpred?predecessor=1%40h%3A2&checksum=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wire, c.request.serialize());
}

TEST(Request, FirstValueWinsAndMissingArgumentsAreEmpty) {
  Request r("ov", PUT);
  r.addArg("key", "first");
  // A second addArg with the same key is ignored, so the key keeps "first" and goes on the wire
  // once.
  r.addArg("key", "second");
  EXPECT_EQ("first", r.getArg("key"));
  EXPECT_EQ("", r.getArg("absent"));
  EXPECT_EQ("/put?key=first&checksum=0", r.serialize());
  // getCheckSum gives 0 for any input here, matching the checksum=0 that serialize appends.
  EXPECT_EQ(0u, r.getCheckSum("anything"));
  EXPECT_EQ("ov", r.getOverlayID());
  r.setCode(GET);
  r.setOverlayID("x");
  EXPECT_EQ(GET, r.getCode());
  EXPECT_EQ("x", r.getOverlayID());
}

TEST(Request, ValuesTravelEncodedAndDecodeBack) {
  std::string value;
  // Every byte value 0..255, then query-string separators and a literal "%41" that must come back
  // undecoded once only.
  for (int b = 0; b < 256; ++b) value += static_cast<char>(b);
  value += "&%+= \t\n%41";
  Request r("ov", PUT);
  r.addArg("value", value);
  std::string wire = r.serialize();
  const std::string prefix = "/put?value=", suffix = "&checksum=0";
  ASSERT_EQ(0u, wire.find(prefix));
  ASSERT_TRUE(NIMBRET::UTILS::string_endswith(wire, suffix));
  std::string encoded = wire.substr(prefix.size(), wire.size() - prefix.size() - suffix.size());
  // Separators and whitespace must all be encoded, and byte 0xC8 must appear as uppercase "%C8".
  EXPECT_EQ(std::string::npos, encoded.find_first_of("&+= \t\n"));
  EXPECT_NE(std::string::npos, encoded.find("%C8"));
  EXPECT_EQ(value, NIMBRET::UTILS::url_decode(encoded));
}

TEST(RequestDeathTest, CodeWithoutPathStopsTheProcess) {
  // CHECKPRED and unknown codes have no path, so serialize aborts instead of returning a wire
  // form.
  for (int code : {static_cast<int>(CHECKPRED), 42, -1}) {
    Request r("ov", code);
    EXPECT_EXIT(r.serialize(), testing::KilledBySignal(SIGABRT), "") << code;
  }
}

}  // namespace
