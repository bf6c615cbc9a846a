/*
 * Checks Bundle as a JSON value from both ends: values go in through the typed setters or as JSON
 * text and are compared through the typed getters, the compact text or a file. The exact texts fix
 * key order, number form and layout. Failures come in three kinds here: a missing key reads as a
 * default, a value with no conversion throws, and unreadable text or a failed file operation
 * returns false. Each test builds its own bundles, so none depends on the order of the tests.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "keelbase/bundle.h"
#include "support/temp_data_dir.h"

using namespace RV;

TEST(BundleTest, NewBundleIsNull) {
    Bundle b;
    EXPECT_EQ(b.toString(), "null");
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.allKeys().empty());
    EXPECT_FALSE(b.hasKey("a"));
    EXPECT_EQ(b.getType("a"), Bundle::NULL_VALUE);
}

// The keys are set as b, then a, so the expected text shows sorting and not the order of the
// calls.
TEST(BundleTest, CompactTextInKeyOrderWithoutLineEnd) {
    Bundle b;
    b.setInteger("b", 1);
    b.setString("a", "x");
    EXPECT_EQ(b.toString(), R"({"a":"x","b":1})");
    EXPECT_EQ(b.allKeys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(b.size(), 2u);
}

TEST(BundleTest, ScalarGettersAndSettersPerType) {
    Bundle b;
    b.setBoolean("bool", true);
    // This is -(2^53 + 1), which a double cannot hold, so the getter and the text match only if
    // the value stays an integer throughout.
    b.setInteger("int", -9007199254740993LL);
    b.setDecimal("real", 2.5);
    b.setString("text", "hello");
    Bundle inner;
    inner.setInteger("n", 3);
    b.setObject("obj", inner);

    EXPECT_TRUE(b.getBoolean("bool"));
    EXPECT_EQ(b.getInteger("int"), -9007199254740993LL);
    EXPECT_DOUBLE_EQ(b.getDecimal("real"), 2.5);
    EXPECT_EQ(b.getString("text"), "hello");
    EXPECT_EQ(b.getObject("obj").getInteger("n"), 3);

    EXPECT_EQ(b.getType("bool"), Bundle::BOOLEAN_VALUE);
    EXPECT_EQ(b.getType("int"), Bundle::INT_VALUE);
    EXPECT_EQ(b.getType("real"), Bundle::REAL_VALUE);
    EXPECT_EQ(b.getType("text"), Bundle::STRING_VALUE);
    EXPECT_EQ(b.getType("obj"), Bundle::OBJECT_VALUE);
    EXPECT_EQ(b.toString(),
              R"({"bool":true,"int":-9007199254740993,"obj":{"n":3},"real":2.5,"text":"hello"})");

    // Conversions follow the JSON library.
    EXPECT_EQ(b.getInteger("real"), 2);
    // Halfway between two doubles, the value rounds to the one with the even mantissa, -2^53.
    EXPECT_DOUBLE_EQ(b.getDecimal("int"), -9007199254740992.0);
    EXPECT_THROW(b.getInteger("text"), Json::Exception);

    b.remove("text");
    EXPECT_FALSE(b.hasKey("text"));
    b.clear();
    EXPECT_EQ(b.size(), 0u);
}

TEST(BundleTest, MissingKeysReadAsDefaultsWithoutCreatingThem) {
    Bundle b;
    b.setInteger("present", 1);
    // JsonCpp's non-const operator[] inserts a null member when the key is absent. Comparing the
    // text before and after the reads would reveal a getter that does so.
    const std::string before = b.toString();
    EXPECT_EQ(b.getInteger("missing"), 0);
    EXPECT_FALSE(b.getBoolean("missing"));
    EXPECT_EQ(b.getDecimal("missing"), 0.0);
    EXPECT_EQ(b.getString("missing"), "");
    EXPECT_EQ(b.getObject("missing").toString(), "null");
    EXPECT_TRUE(b.getIntegerArray("missing").empty());
    EXPECT_FALSE(b.hasKey("missing"));
    EXPECT_EQ(b.toString(), before);
}

TEST(BundleTest, ArrayGettersTakeOnlyTheirType) {
    Bundle b(std::string(R"({"mixed":[1,2.5,"s",true,{"k":1},-3],"notArray":5})"));
    // Elements of another type are skipped, not converted: 2.5 does not become 2 here, and true
    // does not become 1.
    EXPECT_EQ(b.getIntegerArray("mixed"), (std::vector<int64_t>{1, -3}));
    EXPECT_EQ(b.getDecimalArray("mixed"), (std::vector<double>{2.5}));
    EXPECT_EQ(b.getStringArray("mixed"), (std::vector<std::string>{"s"}));
    EXPECT_EQ(b.getBooleanArray("mixed"), (std::vector<bool>{true}));
    const auto objects = b.getObjectArray("mixed");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].toString(), R"({"k":1})");
    EXPECT_TRUE(b.getIntegerArray("notArray").empty());

    // Without a key the getter reads the bundle's own root value, which is an array here.
    Bundle list(std::string(R"(["a",1,"b"])"));
    EXPECT_EQ(list.getStringArray(), (std::vector<std::string>{"a", "b"}));
}

TEST(BundleTest, ArraySetters) {
    Bundle b;
    b.setIntegerSet("set", std::set<int32_t>{3, 1, 2});
    b.setIntegerList("list", std::list<int64_t>{5, -6});
    b.setIntegerArray("i16", std::vector<int16_t>{-1, 2});
    // 0.5 and 1.25 are exact in binary, so widening float to double adds no digits to the text.
    b.setFloatArray("f", std::vector<float>{0.5f});
    b.setBooleanArray("bools", {true, false});
    b.setStringArray("texts", {"x", "y"});
    b.setDecimalArray("d", {1.25});
    Bundle one;
    one.setInteger("v", 1);
    b.setObjectList("objs", std::list<Bundle>{one, one});
    EXPECT_EQ(b.toString(),
              R"({"bools":[true,false],"d":[1.25],"f":[0.5],"i16":[-1,2],"list":[5,-6],)"
              R"("objs":[{"v":1},{"v":1}],"set":[1,2,3],"texts":["x","y"]})");
}

TEST(BundleTest, RingQueuesAreStoredOldestFirst) {
    RingQueue<int64_t> ring(4);
    for (int64_t v : {10, 11, 12, 13}) ring.push(v);  // slots 0..3
    ring.pop();
    ring.pop();
    ring.pop();  // oldest now in slot 3
    ring.push(14);  // slot 0
    // Confirms that the ring has wrapped: 13 is in slot 3 and 14 in slot 0, so a copy in slot
    // order would come out as 14, 13.
    ASSERT_EQ(ring.head(), 3u);
    ASSERT_EQ(ring.size(), 2u);
    Bundle b;
    b.setIntergerRingQueue("ring", ring);
    EXPECT_EQ(b.toString(), R"({"ring":[13,14]})");

    RingQueue<Bundle> objects(2);
    for (int i = 0; i < 3; ++i) {
        Bundle item;
        item.setInteger("i", i);
        objects.push(item);  // the third push drops the oldest
    }
    b.setObjectRingQueue("objs", objects);
    EXPECT_EQ(b.getObjectArray("objs")[0].getInteger("i"), 1);
    EXPECT_EQ(b.getObjectArray("objs")[1].getInteger("i"), 2);
}

TEST(BundleTest, CopiesAreDeep) {
    Bundle a;
    a.setInteger("n", 1);
    Bundle b(a);
    Bundle c;
    c = a;
    // Changing the source after both copies shows whether either still shares its value.
    a.setInteger("n", 2);
    EXPECT_EQ(b.getInteger("n"), 1);
    EXPECT_EQ(c.getInteger("n"), 1);
}

TEST(BundleTest, ParsingReportsItsResult) {
    Bundle b;
    EXPECT_TRUE(b.fromJson(R"({"a":[1,2]} )"));
    EXPECT_EQ(b.getIntegerArray("a").size(), 2u);
    EXPECT_FALSE(b.fromJson("{\"a\":"));
    // The length is given because a constructor from a C string would stop at the leading zero
    // byte.
    EXPECT_FALSE(b.fromJson(std::string("\x00\xff", 2)));
}

namespace {
// Wraps the number 1 in the given pair: nested(2, "[", "]") gives [[1]].
std::string nested(int levels, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += "1";
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}
}  // namespace

// The JSON library throws instead of failing once nesting passes its limit of
// 1000 levels; a report or stored file nested that deep is unreadable JSON,
// not a crash.
TEST(BundleTest, TextsNestedPastTheParserLimitAreUnreadable) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"2000 arrays", nested(2000, "[", "]")},
        {"2000 objects", nested(2000, "{\"a\":", "}")},
    };
    vltest::TempDir dir("kbbundle");
    for (const Case& c : cases) {
        Bundle b;
        EXPECT_FALSE(b.fromJson(c.text)) << c.name;
        // A constructor has no result to report with, so all that can be asked of it is not to
        // throw.
        EXPECT_NO_THROW(Bundle{c.text}) << c.name;
        vltest::writeFile(dir.file("deep.json"), c.text);
        Bundle fromFile;
        EXPECT_FALSE(fromFile.fromFile(dir.file("deep.json"))) << c.name;
        // The bundles stay usable.
        EXPECT_TRUE(b.fromJson(R"({"n":2})")) << c.name;
        EXPECT_EQ(b.toString(), R"({"n":2})") << c.name;
        EXPECT_TRUE(fromFile.fromJson(R"({"n":3})")) << c.name;
        EXPECT_EQ(fromFile.getInteger("n"), 3) << c.name;
    }
    // Nesting within the limit still parses.
    Bundle shallow;
    EXPECT_TRUE(shallow.fromJson(nested(500, "[", "]")));
}

// The last target, /dev/full, opens normally and fails only when bytes are written, so toFile has
// to check the write too and not just the open.
TEST(BundleTest, FilesRoundTripAsTabIndentedJson) {
    vltest::TempDir dir("kbbundle");
    Bundle b;
    b.setInteger("n", 1);
    b.setStringArray("list", {"a"});
    ASSERT_TRUE(b.toFile(dir.file("out.json")));
    EXPECT_EQ(vltest::readFile(dir.file("out.json")), "{\n\t\"list\" : [ \"a\" ],\n\t\"n\" : 1\n}\n");
    Bundle read;
    ASSERT_TRUE(read.fromFile(dir.file("out.json")));
    EXPECT_EQ(read.toString(), b.toString());

    EXPECT_FALSE(b.toFile(dir.file("missing/out.json")));
    EXPECT_FALSE(read.fromFile(dir.file("nope.json")));
    // A write that cannot complete is a failure, not a truncated success.
    EXPECT_FALSE(b.toFile("/dev/full"));
}
