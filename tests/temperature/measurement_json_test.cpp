// The measurement settings and regions as JSON text: the keys every carrier shares, a lossless
// round trip, field-by-field updates of existing settings, and refusals that change nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "temperature/measurement_json.h"
#include "temperature/measurement_settings.h"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Every field the tests later read has to be written by measurement_defaults, as m starts
// uninitialised. The expected text in the first test spells the values out: emissivity 1,
// reflected and air 20, humidity 0.5, no distance, window transmission 1, window_c NaN and planck
// all zero.
quillet_measurement_t defaults()
{
    quillet_measurement_t m;
    measurement_defaults(&m);
    return m;
}

// Coordinates, kind and name come from the arguments; emissivity, the two limits and the
// hysteresis stay as region_defaults leaves them, which is NaN, NaN, NaN and 0.5. A name too long
// for r.name is cut to fit, so over-long names are tested through JSON text and not through this
// helper.
quillet_region_t region(const char* name, int32_t kind, int32_t x0, int32_t y0, int32_t x1,
                        int32_t y1)
{
    quillet_region_t r;
    region_defaults(&r);
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = kind;
    r.x0 = x0;
    r.y0 = y0;
    r.x1 = x1;
    r.y1 = y1;
    return r;
}

// NaN compares unequal to itself, yet here it is an ordinary value: "not set", written as null.
// Two NaNs therefore count as equal. The sign of zero is not seen, since -0.0 == 0.0.
bool same(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Walks both structs as a run of doubles starting at emissivity, so it depends on the settings and
// planck lying next to each other in that order. Index 9 in a failure message is planck[2], after
// the seven settings 0 to 6. A double added to the struct needs the loop bound raised, or it goes
// uncompared.
void expect_same_measurement(const quillet_measurement_t& a, const quillet_measurement_t& b)
{
    EXPECT_EQ(a.size, b.size);
    const double* fa = &a.emissivity;
    const double* fb = &b.emissivity;
    for (int i = 0; i < 12; ++i) { // the seven settings and planck's five
        EXPECT_TRUE(same(fa[i], fb[i])) << "field " << i << ": " << fa[i] << " vs " << fb[i];
    }
}

// Compares member by member, not by memcmp: bytes after the name's terminator may differ between
// equal regions, and the optional numbers need same() because they are often NaN.
void expect_same_region(const quillet_region_t& a, const quillet_region_t& b)
{
    EXPECT_EQ(a.size, b.size);
    EXPECT_STREQ(a.name, b.name);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.x0, b.x0);
    EXPECT_EQ(a.y0, b.y0);
    EXPECT_EQ(a.x1, b.x1);
    EXPECT_EQ(a.y1, b.y1);
    EXPECT_TRUE(same(a.emissivity, b.emissivity)) << a.name;
    EXPECT_TRUE(same(a.above_c, b.above_c)) << a.name;
    EXPECT_TRUE(same(a.below_c, b.below_c)) << a.name;
    EXPECT_TRUE(same(a.hysteresis_k, b.hysteresis_k)) << a.name;
}

// Whole strings are compared, so key order, spacing and number style are pinned as well as the
// names: 1 and not 1.0, null for NaN, and planck written out even when it is all zeros.
TEST(MeasurementJson, TheKeysAsEveryCarrierReadsThem)
{
    const quillet_measurement_t m = defaults();
    // A null measurement or region pointer leaves that part out of the text altogether, so there
    // is no "regions" key here.
    EXPECT_EQ(measurement_to_json(&m, nullptr, 0),
              "{\"emissivity\":1,\"reflected_c\":20,\"air_c\":20,\"humidity\":0.5,"
              "\"distance_m\":0,\"window_transmission\":1,\"window_c\":null,"
              "\"planck\":[0,0,0,0,0]}");
    quillet_region_t r = region("kettle-1", QUILLET_REGION_BOX, 10, 20, 30, 40);
    r.above_c = 95.5;
    EXPECT_EQ(measurement_to_json(nullptr, &r, 1),
              "{\"regions\":[{\"name\":\"kettle-1\",\"kind\":\"box\",\"x0\":10,\"y0\":20,"
              "\"x1\":30,\"y1\":40,\"emissivity\":null,\"above_c\":95.5,\"below_c\":null,"
              "\"hysteresis_k\":0.5}]}");
    // With a valid pointer and a count of 0 the key is still written, with an empty list. The
    // difference matters to a reader: an empty list clears the regions, a missing key keeps them.
    EXPECT_EQ(measurement_to_json(nullptr, &r, 0), "{\"regions\":[]}");
}

TEST(MeasurementJson, RoundTripLosesNothing)
{
    // Each setting below is given a value other than its default, because the text is read back
    // onto defaults: a key lost on the way would otherwise pass unnoticed.
    quillet_measurement_t m = defaults();
    m.emissivity = 0.95;
    m.reflected_c = -12.345678901234567;
    // One third has no exact decimal form, so the text must carry enough digits for the parser to
    // land on the very same double.
    m.air_c = 1.0 / 3.0;
    m.humidity = 0.1 + 0.2; // not 0.3: the last bit must come back too
    m.distance_m = 9999.999;
    m.window_transmission = 0.01;
    m.window_c = 1e-300;
    const double p[5] = {15000.0, 0.0125, 1430.0, 1.0, -7.5e-5};
    std::memcpy(m.planck, p, sizeof p);
    // One region of each kind. The line runs from 255,191 back to 3,4, which is allowed for a
    // line, while a box with x0 past x1 is refused as inverted.
    quillet_region_t regions[3] = {region("spot", QUILLET_REGION_SPOT, 0, 0, 0, 0),
                                   region("Box_2", QUILLET_REGION_BOX, 0, 0, 255, 191),
                                   region("line", QUILLET_REGION_LINE, 255, 191, 3, 4)};
    regions[0].emissivity = 0.6;
    regions[0].above_c = -0.0; // the sign comes back too
    regions[1].below_c = -40.0;
    // Zero, not the default 0.5, so a writer that left out zeros would be caught.
    regions[1].hysteresis_k = 0.0;
    regions[2].above_c = 1e3;
    regions[2].below_c = 2.5;
    regions[2].hysteresis_k = 100.0;
    const std::string text = measurement_to_json(&m, regions, 3);

    quillet_measurement_t back = defaults();
    // The reader is told no array length, so the caller provides room for QUILLET_MAX_REGIONS. The
    // entries start uninitialised and only the first count of them may be read afterwards.
    quillet_region_t back_regions[QUILLET_MAX_REGIONS];
    // Neither -1 can be a real result, so the checks below prove that the call wrote both numbers.
    int count = -1;
    int given = -1;
    char reason[MEASUREMENT_REASON_BYTES] = "";
    ASSERT_EQ(measurement_from_json(text.c_str(), &back, back_regions, &count, &given, reason,
                                    sizeof reason),
              0)
        << reason << "\n"
        << text;
    expect_same_measurement(back, m);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(given, 1);
    for (int i = 0; i < 3; ++i) {
        expect_same_region(back_regions[i], regions[i]);
    }
    // same() takes -0.0 and 0.0 for equal, so the sign needs a check of its own.
    EXPECT_TRUE(std::signbit(back_regions[0].above_c));
    // and the text of what was read is the same text
    EXPECT_EQ(measurement_to_json(&back, back_regions, count), text);
}

TEST(MeasurementJson, FieldByFieldOntoExistingSettings)
{
    quillet_measurement_t m = defaults();
    // Differs from the default 0, so the later check for 10 tells "left alone" from "reset to
    // defaults".
    m.distance_m = 10.0;
    quillet_region_t regions[QUILLET_MAX_REGIONS] = {
        region("keep", QUILLET_REGION_SPOT, 1, 2, 0, 0)};
    int count = 1;
    int given = -1;
    char reason[MEASUREMENT_REASON_BYTES] = "";
    // only what the text names changes; without "regions" the regions stay
    ASSERT_EQ(measurement_from_json(" { \"emissivity\" : 0.8 ,\n\"window_c\":35}", &m, regions,
                                    &count, &given, reason, sizeof reason),
              0)
        << reason;
    EXPECT_EQ(m.emissivity, 0.8);
    EXPECT_EQ(m.window_c, 35.0);
    EXPECT_EQ(m.distance_m, 10.0);
    EXPECT_EQ(m.air_c, 20.0);
    EXPECT_EQ(count, 1);
    // given says whether the text had a "regions" key at all. Count alone cannot: it stays 1 here
    // because nothing touched the list.
    EXPECT_EQ(given, 0);
    EXPECT_STREQ(regions[0].name, "keep");

    // an option or an MQTT topic: one key, one value
    ASSERT_EQ(measurement_field_from_json("window_c", "null", &m, reason, sizeof reason), 0);
    // For window_c null is a valid value and turns the 35 read above back into "not set";
    // emissivity refuses null, as the refusals below show.
    EXPECT_TRUE(std::isnan(m.window_c));
    ASSERT_EQ(measurement_field_from_json("planck", "[1, 2, 3, 0, -4]", &m, reason, sizeof reason),
              0);
    EXPECT_EQ(m.planck[2], 3.0);
    EXPECT_EQ(m.planck[4], -4.0);
    EXPECT_EQ(m.emissivity, 0.8);

    // a region's missing keys are its defaults; an empty list clears them
    ASSERT_EQ(measurement_from_json("{\"regions\":[{\"name\":\"a\",\"x0\":5,\"y0\":6}]}", nullptr,
                                    regions, &count, &given, reason, sizeof reason),
              0)
        << reason;
    // The list replaces the old one and is not merged with it: "keep" is gone and "a" sits at
    // index 0.
    ASSERT_EQ(count, 1);
    // Kind and the second corner were absent from the text, so this also pins their defaults: a
    // spot, with x1 and y1 at 0.
    quillet_region_t expected = region("a", QUILLET_REGION_SPOT, 5, 6, 0, 0);
    expect_same_region(regions[0], expected);
    ASSERT_EQ(measurement_from_json("{\"regions\":[]}", nullptr, regions, &count, &given, reason,
                                    sizeof reason),
              0);
    // An empty list gives count 0 with given 1, where text without the key would have left the
    // count alone and set given to 0.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(given, 1);
}

TEST(MeasurementJson, RefusalsSayWhereAndChangeNothing)
{
    const struct {
        const char* text;
        // Compared in full, the JSON parser's own wording included. Byte positions count from 0:
        // {"emissivity":0.9 is 17 bytes long, so its missing end is reported at byte 17, and in
        // {"emissivity":01} the stray 1 is at byte 15.
        const char* reason;
    } cases[] = {
        // text that is no JSON: the byte where it went wrong
        {"", "at byte 0: syntax error while parsing value - unexpected end of input; expected "
             "'[', '{', or a literal"},
        {"{\"emissivity\":0.9",
         "at byte 17: syntax error while parsing object - unexpected end of input; expected '}'"},
        {"{\"emissivity\":0.9} x", "at byte 19: syntax error while parsing value - invalid "
                                   "literal; last read: '0.9} x'; expected end of input"},
        {"{\"emissivity\":01}",
         "at byte 15: syntax error while parsing object - unexpected number literal; expected '}'"},
        {"{\"emissivity\":.5}", "at byte 14: syntax error while parsing value - invalid literal; "
                                "last read: '\"emissivity\":.'"},
        {"{\"emissivity\":nan}", "at byte 15: syntax error while parsing value - invalid "
                                 "literal; last read: '\"emissivity\":na'"},
        {"{\"emissivity\":1e999}", "number overflow parsing '1e999'"},
        // quoted input stays on one line
        {"{\"n\":\"\xff\"}", "at byte 6: syntax error while parsing value - invalid string: "
                             "ill-formed UTF-8 byte; last read: '\"\\xFF'"},
        {"[[[[[[[[[1]]]]]]]]]", "nested more than 8 deep"},
        // JSON, but not settings: the key and what it needs
        {"[1]", "an object of measurement settings expected"},
        {"{\"emissivity\":\"x\"}", "emissivity: a number or null expected"},
        {"{\"emissivity\":2}", "emissivity 2 is outside 0.01 - 1"},
        {"{\"emissivity\":null}", "emissivity: a number is needed, not NaN"},
        {"{\"emisivity\":0.9}", "unknown key \"emisivity\""},
        {"{\"a\\nb\":1}", "unknown key \"a\\x0Ab\""},
        {"{\"air_c\":1,\"air_c\":2}", "air_c given twice"},
        {"{\"regions\":[{\"name\":\"a\",\"name\":\"b\"}]}", "name given twice"},
        {"{\"planck\":[1,2,3]}", "planck: an array of five numbers (R1, R2, B, F, O) expected"},
        {"{\"planck\":[1,2,3,null,5]}", "planck[3]: a number expected"},
        {"{\"regions\":{}}", "regions: an array expected"},
        {"{\"regions\":[{\"name\":\"a\",\"kind\":\"circle\"}]}",
         "regions[0].kind: \"spot\", \"box\" or \"line\" expected"},
        {"{\"regions\":[{\"name\":\"a\",\"x0\":1.5}]}", "regions[0].x0: a whole number expected"},
        {"{\"regions\":[{\"name\":\"a\",\"y1\":2147483648}]}",
         "regions[0].y1: a whole number expected"},
        {"{\"regions\":[{\"name\":\"abcdefghijabcdefghijabcdefghijab\"}]}",
         "regions[0].name: longer than 31 characters"},
        {"{\"regions\":[{\"name\":\"a\\u0000b\"}]}", "regions[0].name: longer than 31 characters"},
        {"{\"regions\":[{\"name\":\"a\",\"colour\":1}]}", "regions[0]: unknown key \"colour\""},
        {"{\"regions\":[{\"name\":\"a\"},{\"name\":\"a\"}]}",
         "region 1 \"a\": the name of region 0 too"},
        {"{\"regions\":[{\"name\":\"a\",\"kind\":\"box\",\"x0\":9,\"x1\":8}]}",
         "region 0 \"a\": inverted box (x0 9, y0 0 past x1 8, y1 0)"},
        {"{\"regions\":[{\"kind\":\"box\"}]}", "region 0: no name"},
        {"{\"regions\":[{\"name\":\"a\\u002fb\"}]}",
         "region 0: name has '/' at 1 (only A-Z a-z 0-9 _ -)"},
    };
    for (const auto& c : cases) {
        quillet_measurement_t m = defaults();
        // The 7, the region "keep", its count of 1 and the given of 7 are markers no default would
        // produce, so a refusal that reset or cleared the outputs would show up as well as one
        // that wrote new values.
        m.distance_m = 7.0;
        const quillet_measurement_t before = m;
        quillet_region_t regions[QUILLET_MAX_REGIONS] = {
            region("keep", QUILLET_REGION_SPOT, 1, 2, 0, 0)};
        int count = 1;
        int given = 7;
        char reason[MEASUREMENT_REASON_BYTES] = "";
        EXPECT_EQ(measurement_from_json(c.text, &m, regions, &count, &given, reason, sizeof reason),
                  -1)
            << c.text;
        EXPECT_STREQ(reason, c.reason) << c.text;
        // Many rows hold good values before the fault, such as the first air_c of the pair or the
        // complete object before the stray x. None of them may reach m: the text is applied as a
        // whole or not at all.
        expect_same_measurement(m, before);
        EXPECT_EQ(count, 1) << c.text;
        EXPECT_STREQ(regions[0].name, "keep") << c.text;
        EXPECT_EQ(given, 7) << c.text;
    }
    // one field: the reason names the field, not a byte of text the caller never wrote
    quillet_measurement_t m = defaults();
    char reason[MEASUREMENT_REASON_BYTES] = "";
    EXPECT_EQ(measurement_field_from_json("humidity", "1.5", &m, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "humidity=1.5: humidity 1.5 is outside 0 - 1");
    // The position counts from the start of the value itself, so the w of "wet" is byte 0.
    EXPECT_EQ(measurement_field_from_json("humidity", "wet", &m, reason, sizeof reason), -1);
    EXPECT_STREQ(reason, "humidity=wet: at byte 0: syntax error while parsing value - invalid "
                         "literal; last read: 'w'");
    // The single-field call takes settings only; "regions" is refused even with a list that is
    // valid in a whole document.
    EXPECT_EQ(measurement_field_from_json("regions", "[]", &m, reason, sizeof reason), -1);
    // the value is read on its own: it cannot bring keys of its own along
    EXPECT_EQ(
        measurement_field_from_json("emissivity", "0.5}, {\"x\":1", &m, reason, sizeof reason), -1);
    // Pasted between {"emissivity": and a closing brace, this value would form a valid object that
    // sets humidity too. The two checks below confirm that neither field moved.
    EXPECT_EQ(measurement_field_from_json("emissivity", "0.5, \"humidity\":0.9", &m, reason,
                                          sizeof reason),
              -1);
    EXPECT_EQ(m.humidity, 0.5);
    EXPECT_EQ(m.emissivity, 1.0);
    // the parts a caller does not take are refused, not dropped
    int count = 0;
    // A null region array means the caller takes no regions, and then even an empty list is
    // refused. The null given pointer is allowed.
    EXPECT_EQ(measurement_from_json("{\"regions\":[]}", &m, nullptr, &count, nullptr, reason,
                                    sizeof reason),
              -1);
    EXPECT_STREQ(reason, "regions are not taken here");
}

// A recording's settings come from whatever wrote the file, a newer writer with keys of its own
// included: those keys are named and skipped, the settings this reader knows taken as given,
// while /set and the config's strict reader go on refusing them. Every other fault is refused
// by both alike.
TEST(MeasurementJson, ARecordingsUnknownKeysAreNamedAndSkipped)
{
    const struct {
        const char* text;
        // The skipped keys in text order, joined by ", ", each with its path: colour inside the
        // first region becomes regions[0].colour. A skipped key may hold a value of any shape,
        // like the empty object under z.
        const char* skipped;
        double emissivity;
        int regions;
    } cases[] = {
        {"{\"emissivity\":0.9}", "", 0.9, 0},
        {"{\"lens_id\":\"wide\",\"emissivity\":0.9}", "lens_id", 0.9, 0},
        {"{\"emissivity\":0.8,\"regions\":[{\"name\":\"a\",\"colour\":1,\"x0\":3}],\"z\":{}}",
         "regions[0].colour, z", 0.8, 1},
    };
    for (const auto& c : cases) {
        quillet_measurement_t m = defaults();
        quillet_region_t regions[QUILLET_MAX_REGIONS];
        int count = 0;
        int given = 0;
        // The first row skips nothing and expects an empty string, so the reader has to overwrite
        // what was there and not append to it.
        std::string skipped = "not cleared";
        char reason[MEASUREMENT_REASON_BYTES] = "";
        ASSERT_EQ(measurement_from_recorded_json(c.text, &m, regions, &count, &given, &skipped,
                                                 reason, sizeof reason),
                  0)
            << c.text << ": " << reason;
        EXPECT_EQ(skipped, c.skipped) << c.text;
        EXPECT_EQ(m.emissivity, c.emissivity) << c.text;
        EXPECT_EQ(count, c.regions) << c.text;
        if (c.regions > 0) {
            EXPECT_STREQ(regions[0].name, "a");
            // x0 follows the unknown colour in the text, so this shows that skipping a key does
            // not end the reading of its region.
            EXPECT_EQ(regions[0].x0, 3);
        }
        // Rows with an unknown key go through the strict reader as well, which must refuse the
        // very same text. The first row has no such key and is left out.
        if (c.skipped[0] != '\0') {
            quillet_measurement_t strict = defaults();
            EXPECT_EQ(measurement_from_json(c.text, &strict, regions, &count, &given, reason,
                                            sizeof reason),
                      -1)
                << c.text;
        }
    }
    // Each row but the last puts an unknown key ahead of the fault, so having skipped something
    // must not soften what follows. An unknown key given twice is still a duplicate.
    const struct {
        const char* text;
        const char* reason;
    } refused[] = {
        {"{\"lens_id\":1,\"emissivity\":2}", "emissivity 2 is outside 0.01 - 1"},
        {"{\"lens_id\":1,\"lens_id\":2}", "lens_id given twice"},
        {"{\"regions\":[{\"name\":\"a\",\"colour\":1,\"x0\":1.5}]}",
         "regions[0].x0: a whole number expected"},
        {"{\"emissivity\":0.9", "at byte 17: syntax error while parsing object - unexpected end "
                                 "of input; expected '}'"},
    };
    for (const auto& c : refused) {
        quillet_measurement_t m = defaults();
        const quillet_measurement_t before = m;
        quillet_region_t regions[QUILLET_MAX_REGIONS];
        int count = 0;
        std::string skipped;
        char reason[MEASUREMENT_REASON_BYTES] = "";
        EXPECT_EQ(measurement_from_recorded_json(c.text, &m, regions, &count, nullptr, &skipped,
                                                 reason, sizeof reason),
                  -1)
            << c.text;
        EXPECT_STREQ(reason, c.reason) << c.text;
        // The recording reader also leaves the settings untouched when it refuses, even after it
        // has already passed over an unknown key.
        expect_same_measurement(m, before);
    }
}

} // namespace
