/*
 * Checks the text helpers and the strict JSON reader, which records repeated keys instead of
 * dropping them silently. A parse yields the value plus a list of duplicates, each with its key,
 * line, column and enclosing object; pointer turns that object into a JSON pointer, and
 * duplicate_error goes the other way, from a pointer and keys to a message. Several tests use very
 * large or very deep input, so that work growing faster than the text shows up as a test that
 * takes far too long or runs out of memory.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"

namespace kx {

// Both ends are trimmed by whole characters, not bytes. In the last row the plain space goes, but
// the stray byte before it is kept.
TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\x0B", "x"},
      {"\u00A0\u3000путь\u2028\u202F\u205F\u1680\u0085", "путь"},
      {"\u200Bzero width stays\u200B", "\u200Bzero width stays\u200B"},  // U+200B is not White_Space
      {"\u2000\u200A", ""},
      {"", ""},
      {"\xFF ", "\xFF"},  // invalid bytes are not white space and stop trimming
  };
  // The copying and the viewing form must agree on every row.
  for (auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.out) << c.in;
    EXPECT_EQ(text::trim_view(c.in), c.out) << c.in;
  }
  EXPECT_TRUE(text::is_blank(" \u3000 "));
  EXPECT_FALSE(text::is_blank(" . "));
}

TEST(Text, Utf8LossyReplacesEachInvalidSequence) {
  EXPECT_EQ(text::utf8_lossy("ok ё"), "ok ё");
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one.
  EXPECT_EQ(text::utf8_lossy("a\xFF" "b"), "a\uFFFDb");
  // A sequence that is well formed but cut short counts as one unit. In the next two cases the
  // second byte cannot follow the first, so every byte is replaced separately: three marks for
  // three bytes, two for two.
  EXPECT_EQ(text::utf8_lossy("\xE2\x82"), "\uFFFD");          // truncated sequence: one replacement
  EXPECT_EQ(text::utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate half
  EXPECT_EQ(text::utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");    // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xC3"));
  EXPECT_TRUE(text::is_valid_utf8("\xF0\x9F\x98\x80"));
}

// The bound counts bytes, and the three-byte ellipsis is paid for out of it. For ten bytes of "ё"
// and a bound of 8, five bytes are left for text; two letters take four and a third does not fit,
// so the result is 7 bytes, shorter than the bound.
TEST(Text, CutKeepsTheBoundAndEndsBetweenCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},          // within the bound: unchanged
      {"abcdefg", 6, "abc\u2026"},      // "…" takes three bytes of the six
      {"ёёёё", 7, "ёё\u2026"},          // 2 + 2 + 3
      {"ёёёёё", 8, "ёё\u2026"},         // the bound falls inside the third "ё": it goes whole
      {"😀😀", 7, "😀\u2026"},
      {"😀😀", 6, "\u2026"},
      {"abcd", 2, ""},                  // no room even for "…"
      {"", 0, ""},
  };
  for (auto& c : cases) {
    auto out = text::cut(c.in, c.max);
    EXPECT_EQ(out, c.out) << c.in << " " << c.max;
    // These two hold for every input, whatever the expected text: never over the bound, never half
    // a character.
    EXPECT_LE(out.size(), c.max);
    EXPECT_TRUE(text::is_valid_utf8(out));
  }
}

TEST(StrictJson, ReportsDuplicatesWithPositionAndRejectsTrailingContent) {
  auto p = json::parse_strict("{\n  \"a\": 1,\n  \"a\": {\"b\": 1, \"b\": 2}\n}");
  ASSERT_TRUE(p.ok()) << p.error();
  // The outer "a" comes first because a repeat is recorded when its key is read, before the object
  // that follows it. The line is that of the second occurrence, and the empty pointer means the
  // root.
  ASSERT_EQ(p->duplicates.size(), 2u);
  EXPECT_EQ(p->pointer(p->duplicates[0].object), "");
  EXPECT_EQ(p->duplicates[0].key, "a");
  EXPECT_EQ(p->duplicates[0].line, 3u);
  EXPECT_EQ(p->pointer(p->duplicates[1].object), "/a");
  EXPECT_NE(json::duplicate_error(*p, "", {"a"}).find("duplicate field `a` at line 3"), std::string::npos);
  // An empty string means that none of the listed keys is repeated in that object.
  EXPECT_EQ(json::duplicate_error(*p, "", {"z"}), "");

  // The last entry gives its length explicitly, since a view built from the bare literal would end
  // at the NUL and hold valid JSON. The 16 covers 7 characters of object, the NUL, 7 of "garbage"
  // and the literal's own terminator.
  for (std::string_view bad : {std::string_view(""), std::string_view("  "), std::string_view("{} x"),
                                std::string_view("\xEF\xBB\xBF{}"), std::string_view("{\"a\":}"), std::string_view("[1,]"),
                                std::string_view("{\"a\":1}\0garbage", 16)}) {
    auto r = json::parse_strict(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
    }
  }
  EXPECT_TRUE(json::parse_strict(" \t\r\n[1, 2] \n").ok());
}

TEST(StrictJson, NestingBoundWhenOneIsGiven) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse_strict(nested(3), 3).ok());
  auto deeper = json::parse_strict("{\"a\":\n" + nested(3) + "}", 3);
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error(), "recursion limit exceeded at line 2 column 3");
  EXPECT_TRUE(json::parse_strict(nested(1000)).ok());  // no bound by default
}

// Sizes at which a reader that compares each key with every earlier one of its object would take
// hours: a million keys, and a hundred thousand keys each given twice.
TEST(StrictJson, LargeObjectsAreReadWithTheirDuplicatesInWorkThatGrowsWithTheirSize) {
  auto key = [](std::size_t i) { return "k" + std::to_string(i); };
  {
    constexpr std::size_t kKeys = 1'000'000;
    std::string text = "{";
    for (std::size_t i = 0; i < kKeys; ++i) text += "\"" + key(i) + "\":" + std::to_string(i) + ",";
    // The repeats stand on a line of their own so their positions can be worked out by hand. A
    // column is that of the key's closing quote: 4 for "k0", and 17 for "k999999", which opens at
    // column 9.
    text += "\n\"k0\":-1,\"" + key(kKeys - 1) + "\":-2}";
    auto p = json::parse_strict(text);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->value.size(), kKeys);
    EXPECT_EQ(p->value["k0"], -1);  // the last of equal keys wins, in the first one's place
    EXPECT_EQ(p->value.begin().key(), "k0");
    EXPECT_EQ(p->value[key(kKeys - 1)], -2);
    EXPECT_EQ(p->value[key(kKeys / 2)], kKeys / 2);
    ASSERT_EQ(p->duplicates.size(), 2u);
    EXPECT_EQ(json::duplicate_error(*p, "", {"k0"}), "duplicate field `k0` at line 2 column 4");
    EXPECT_EQ(p->duplicates[1].key, key(kKeys - 1));
    EXPECT_EQ(p->duplicates[1].line, 2u);
    EXPECT_EQ(p->duplicates[1].column, 17u);
  }
  {
    constexpr std::size_t kKeys = 100'000;
    std::string text = "{\"o\": {";
    for (int round = 0; round < 2; ++round)
      for (std::size_t i = 0; i < kKeys; ++i) text += (round + i ? ",\n\"" : "\n\"") + key(i) + "\":" + std::to_string(round);
    text += "}}";
    auto p = json::parse_strict(text);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->value["o"].size(), kKeys);
    EXPECT_EQ(p->value["o"][key(kKeys - 1)], 1);
    // One entry per repeated key: the first occurrence is not listed.
    ASSERT_EQ(p->duplicates.size(), kKeys);
    EXPECT_EQ(p->pointer(p->duplicates.back().object), "/o");
    EXPECT_EQ(p->duplicates.back().line, 2 * kKeys + 1);
    EXPECT_EQ(json::duplicate_error(*p, "/o", {key(kKeys - 1)}),
              fmt::format("duplicate field `{}` at line {} column {}", key(kKeys - 1), 2 * kKeys + 1, key(kKeys - 1).size() + 2));
  }
  {
    // Many records, each with a duplicate of its own: every record's duplicates are found apart.
    constexpr std::size_t kRecords = 100'000;
    std::string text = "[";
    for (std::size_t i = 0; i < kRecords; ++i) text += std::string(i ? "," : "") + "{\"x\":1,\"x\":2,\"id\":" + std::to_string(i) + "}";
    text += "]";
    auto p = json::parse_strict(text);
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(p->duplicates.size(), kRecords);
    std::size_t found = 0;
    for (std::size_t i = 0; i < kRecords; ++i) {
      const auto object = "/" + std::to_string(i);
      // Asks once per record, so the lookup itself must also be cheap; a scan of the whole list
      // for each question would take billions of steps.
      found += !json::duplicate_error(*p, object, {"x"}).empty();
      EXPECT_EQ(json::duplicate_error(*p, object, {"id"}), "");
    }
    EXPECT_EQ(found, kRecords);
  }
}

// Where each duplicate stands, as a JSON pointer, and which object's question finds it.
TEST(StrictJson, DuplicatesAreFoundByTheirObjectsPointer) {
  struct Row {
    std::string text;
    std::string object;  // the pointer asked about
    const char* key;
    bool found;
  };
  // The "/10" row guards against matching by prefix, since the duplicate stands at "/1". The last
  // row asks with text that is no JSON pointer at all, and gets the answer "none" instead of a
  // failure.
  const Row rows[] = {
      {R"({"a":1,"a":2})", "", "a", true},
      {R"({"a":1,"a":2})", "/a", "a", false},
      {R"({"o":{"k":1,"k":2}})", "/o", "k", true},
      {R"({"o":{"k":1,"k":2}})", "", "k", false},
      {R"([{"x":1},{"x":1,"x":2}])", "/1", "x", true},
      {R"([{"x":1},{"x":1,"x":2}])", "/0", "x", false},
      {R"([{"x":1},{"x":1,"x":2}])", "/10", "x", false},
      // Reference tokens are escaped: "~" as "~0", "/" as "~1".
      {R"({"a/b~c":{"k":1,"k":2}})", "/a~1b~0c", "k", true},
      {R"({"a/b~c":{"k":1,"k":2}})", "/a/b~c", "k", false},
      // An object given twice under one key: both stand at one pointer.
      {R"({"o":{"k":1,"k":2},"o":{"j":1,"j":2}})", "/o", "k", true},
      {R"({"o":{"k":1,"k":2},"o":{"j":1,"j":2}})", "/o", "j", true},
      {R"({"o":{"k":1,"k":2},"o":{"j":1,"j":2}})", "", "o", true},
      {R"([[[{"d":[0,{"k":1,"k":2}]}]]])", "/0/0/0/d/1", "k", true},
      {R"([[[{"d":[0,{"k":1,"k":2}]}]]])", "/0/0/0/d", "k", false},
      {R"({"k":1})", "", "k", false},
      {R"({"a":1,"a":2})", "no slash", "a", false},
  };
  for (const auto& row : rows) {
    auto p = json::parse_strict(row.text);
    ASSERT_TRUE(p.ok()) << row.text;
    EXPECT_EQ(!json::duplicate_error(*p, row.object, {row.key}).empty(), row.found) << row.text << " at " << row.object;
    // No object in these rows repeats more than the key asked about, except where two objects
    // share a pointer, so asking for any duplicate must give the same answer as asking for that
    // key.
    EXPECT_EQ(!json::first_duplicate_error(*p, row.object).empty(), row.found) << row.text << " at " << row.object;
  }
  auto p = json::parse_strict(R"([[[{"d":[0,{"k":1,"k":2}]}]]])");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->duplicates.size(), 1u);
  EXPECT_EQ(p->pointer(p->duplicates[0].object), "/0/0/0/d/1");
}

// Nesting deep as the text is long, with duplicates deep inside: a reader that wrote out the pointer
// of every value above a duplicate needed 2 GB for 80 KB of such a text.
TEST(StrictJson, DuplicatesDeepInsideAreReadInWorkThatGrowsWithTheText) {
  // No nesting bound is passed in this test, so all 200,000 levels have to be read.
  constexpr std::size_t kDepth = 200'000;
  {
    auto p = json::parse_strict(std::string(kDepth, '[') + R"({"a":1,"a":2})" + std::string(kDepth, ']'));
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(p->duplicates.size(), 1u);
    std::string pointer;
    for (std::size_t i = 0; i < kDepth; ++i) pointer += "/0";
    EXPECT_EQ(p->pointer(p->duplicates[0].object), pointer);
    // The object opens right after the brackets, and the closing quote of its second "a" is its
    // tenth character.
    EXPECT_EQ(json::duplicate_error(*p, pointer, {"a"}), fmt::format("duplicate field `a` at line 1 column {}", kDepth + 10));
  }
  {
    // As many objects with a duplicate, side by side at that depth.
    constexpr std::size_t kObjects = 100'000;
    std::string text(kDepth, '[');
    for (std::size_t i = 0; i < kObjects; ++i) text += i ? R"(,{"a":1,"a":2})" : R"({"a":1,"a":2})";
    text += std::string(kDepth, ']');
    auto p = json::parse_strict(text);
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(p->duplicates.size(), kObjects);
    std::string pointer;
    // Starts at 1 because the innermost array contributes the object's own index instead of a
    // "/0".
    for (std::size_t i = 1; i < kDepth; ++i) pointer += "/0";
    EXPECT_FALSE(json::duplicate_error(*p, pointer + "/" + std::to_string(kObjects - 1), {"a"}).empty());
    // One past the last object, so nothing stands there.
    EXPECT_TRUE(json::duplicate_error(*p, pointer + "/" + std::to_string(kObjects), {"a"}).empty());
  }
}

TEST(StrictJson, AStopEndsTheReadingAtItsNextLook) {
  std::string text = "[";
  for (int i = 0; i < 100'000; ++i) text += std::to_string(i) + ",";
  text += "0]";
  int looks = 0;
  // The callback is asked now and then during the reading, and a true answer ends it with the
  // error "stopped". The 0 before it does not mean zero levels: the second read below passes it
  // too and succeeds on an array.
  auto stopped = json::parse_strict(text, 0, [&] { return ++looks == 3; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "stopped");
  EXPECT_EQ(looks, 3);  // nothing more was read once the answer was yes
  looks = 0;
  // This answer is never true; it only counts the looks.
  auto read = json::parse_strict(text, 0, [&] { return ++looks < 0; });
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value.size(), 100'001u);
  // Over 100,001 items this means a look at least about every 2,000 items on average, which limits
  // how long a stop can go unnoticed.
  EXPECT_GT(looks, 50);  // asked all along the way
}

// Scalars are quoted with their value, whereas arrays and objects are named only by kind, so a
// message stays short however large the argument is. 2.0 keeps its ".0" so that it cannot be
// mistaken for an integer.
TEST(StrictJson, DescribesValuesLikeTheArgumentErrorsNeed) {
  using json::Json;
  EXPECT_EQ(json::invalid_type(Json(5), "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(json::invalid_type(Json(nullptr), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(json::invalid_type(Json(2.0), "u64"), "invalid type: floating point `2.0`, expected u64");
  EXPECT_EQ(json::invalid_type(Json(2.5), "u64"), "invalid type: floating point `2.5`, expected u64");
  EXPECT_EQ(json::invalid_type(Json("100"), "u64"), "invalid type: string \"100\", expected u64");
  EXPECT_EQ(json::invalid_type(Json(true), "a string"), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(json::invalid_type(Json::array(), "a boolean"), "invalid type: sequence, expected a boolean");
  EXPECT_EQ(json::invalid_type(Json::object(), "a boolean"), "invalid type: map, expected a boolean");
  EXPECT_EQ(json::invalid_value(Json(-1), "u64"), "invalid value: integer `-1`, expected u64");
}

}  // namespace kx
