// The settings file reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "nimbret/utils/utils.h"
#include "support/process.h"

using NIMBRET::UTILS::Exception;
using NIMBRET::UTILS::parse_config;
using Map = std::map<std::string, std::string>;

namespace {

// The TempDir lives until this function returns, so the file still exists while parse_config reads
// it; the directory is discarded afterwards.
Map parse_text(const std::string& text) {
  nimbret_test::TempDir dir;
  dir.write("settings.conf", text);
  return parse_config(dir.path() + "/settings.conf");
}

// Returns the exception message, or an empty string when parsing succeeded, so a malformed case
// that parses anyway fails the comparison with its text shown.
std::string error_of(const std::string& text) {
  try {
    parse_text(text);
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

TEST(ParseConfig, ReadsEntries) {
  struct Case { std::string text; Map expected; };
  const Case cases[] = {
      {"", {}},
      {"  chord_port   =   8080  \n", {{"chord_port", "8080"}}},
      {"node_name = a\nnode_name = b\n", {{"node_name", "b"}}},
      {"# note\n#note = 1\n\n \t\nx = 1", {{"x", "1"}}},
      {"a#b = 1\n", {{"a#b", "1"}}},
      {"a = 1\r\nb = 2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"join_chord = True\n", {{"join_chord", "True"}}},
      {"k\t=\tv\n", {{"k", "v"}}},
  };
  // The cases show the rules: spaces around key and value are trimmed, a later duplicate key
  // replaces the earlier one, only lines that begin with # are skipped, CR before LF is dropped,
  // tabs serve as separators and values keep their case.
  for (const auto& c : cases) EXPECT_EQ(c.expected, parse_text(c.text)) << c.text;
}

TEST(ParseConfig, RejectsMalformedLines) {
  const char* bad[] = {
      "chord_port = 8080 # listen port\n",
      "port=1\n",
      "port =1\n",
      "port = \n",
      "port\n",
      "port == 1\n",
      "a = 1\nb : 2\n",
      "good = 1\nlonely\n",
  };
  // Each line needs whitespace on both sides of a single "=" and a non-empty value; a trailing "#
  // …" is rejected, and one bad line rejects the file even after good ones.
  for (const char* text : bad) {
    EXPECT_STREQ("Unknown item encountered parsing config file.", error_of(text).c_str()) << text;
  }
}

TEST(ParseConfig, MissingAndUnreadableFiles) {
  nimbret_test::TempDir dir;
  try {
    parse_config(dir.path() + "/settings.conf");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ("Config file not found", e.what());
  }
  // A directory of that name exists but reads as no lines: every default stays.
  mkdir((dir.path() + "/dir.conf").c_str(), 0700);
  // A directory and an unreadable file both give an empty map, with no exception.
  EXPECT_TRUE(parse_config(dir.path() + "/dir.conf").empty());
  if (geteuid() != 0) {  // root reads files whatever their mode
    dir.write("locked.conf", "x = 1\n");
    chmod((dir.path() + "/locked.conf").c_str(), 0);
    EXPECT_TRUE(parse_config(dir.path() + "/locked.conf").empty());
  }
}

}  // namespace
