// The register table and its coding, in process: what a client reads for each value, and what a
// write to the holding registers becomes (or why it is refused).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <modbus/modbus.h>
#include <set>

#include "cli/measure_options.h"
#include "modbus/modbus_options.h"
#include "modbus/modbus_table.h"
#include "output/json.h"
#include "output/publish_payload.h"

namespace {

// Builds a box region from the defaults, so the fields not set here keep valid values and the
// tests differ only in name and thresholds. A NaN threshold means that side has no alarm limit.
quillet_region_t region(const char* name, double above, double below)
{
    quillet_region_t r = measure_region_defaults();
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.kind = QUILLET_REGION_BOX;
    r.x0 = 10;
    r.y0 = 10;
    r.x1 = 20;
    r.y1 = 20;
    r.above_c = above;
    r.below_c = below;
    return r;
}

// The starting settings for the fill, write and command tests. Slot 0 has only an upper limit
// (60), slot 1 only a lower one (5), and slots from 2 on have no region. The expected values
// below, such as 950, 600 and 5.0, come from these numbers, so a change here has to be carried
// into them.
modbus_settings_t two_regions(void)
{
    modbus_settings_t s;
    s.emissivity = 0.95;
    s.regions = {region("phase_a", 60, NAN), region("phase_b", NAN, 5)};
    return s;
}

// The address of a field's first register in a space, for region slot `slot`.
int address_of(modbus_space_t space, modbus_field_t field, modbus_kind_t kind, int slot = 0)
{
    // The kind is part of the key because one field can be listed twice, as tenths and as a float,
    // at different addresses. The stride is the distance between the same field of neighbouring
    // slots; slot 0 gives the entry's own address.
    for (const modbus_entry_t& e : modbus_table()) {
        if (e.space == space && e.field == field && e.kind == kind) {
            return e.address + e.stride * slot;
        }
    }
    // FAIL() returns without a value, so it cannot be used in a function that returns int. This
    // records the failure and lets the caller go on with address 0.
    ADD_FAILURE() << "no such entry";
    return 0;
}

// Values round to the nearest tenth, halves away from zero: 21.46 is 214.6 tenths and becomes 215,
// -12.35 is -123.5 and becomes -124. Saturation stops at -32767 on the low side, which leaves
// -32768 to mean NaN alone; even minus infinity must not reach it.
TEST(ModbusCoding, TemperaturesAsTenthsSaturateAndNaNIsTheLowestValue)
{
    struct {
        double celsius;
        int16_t expected;
    } cases[] = {
        {21.46, 215},      {-0.04, 0},          {-12.35, -124},    {3276.7, 32767},
        {5000.0, 32767},   {-3276.7, -32767},   {-5000.0, -32767}, {NAN, -32768},
        {INFINITY, 32767}, {-INFINITY, -32767}, {0.05, 1},
    };
    for (const auto& c : cases) {
        uint16_t word = modbus_tenths(c.celsius);
        // A register is unsigned, so negative temperatures show only after the cast to a signed
        // 16-bit value.
        EXPECT_EQ(static_cast<int16_t>(word), c.expected) << c.celsius;
        double back = modbus_from_tenths(word);
        if (c.expected == -32768) {
            EXPECT_TRUE(std::isnan(back));
        } else {
            // The way back is compared with what the register holds, not with the input: 21.46
            // returns as 21.5, and 5000 as 3276.7.
            EXPECT_DOUBLE_EQ(back, c.expected / 10.0);
        }
    }
}

// The register pair is the float's 32-bit pattern cut in half: 60.1f is 0x42706666, so the first
// register is 0x4270 and the second 0x6666.
TEST(ModbusCoding, FloatsAreTwoRegistersHighWordFirst)
{
    struct {
        float value;
        uint16_t high, low;
    } cases[] = {{1.0f, 0x3F80, 0x0000}, {-2.5f, 0xC020, 0x0000}, {60.1f, 0x4270, 0x6666}};
    for (const auto& c : cases) {
        uint16_t words[2] = {0, 0};
        modbus_float_words(c.value, words);
        EXPECT_EQ(words[0], c.high) << c.value;
        EXPECT_EQ(words[1], c.low) << c.value;
        // Exact equality is right here, since the bits are split and joined without any rounding.
        EXPECT_EQ(modbus_words_float(words), c.value);
    }
    // NaN is tested outside the table because it compares unequal to itself, so EXPECT_EQ could
    // not pass.
    uint16_t words[2];
    modbus_float_words(NAN, words);
    EXPECT_TRUE(std::isnan(modbus_words_float(words)));
}

// Two entries that share a register would show one value where the docs promise another.
TEST(ModbusTable, NoTwoEntriesShareARegisterAndEverySlotFits)
{
    for (modbus_space_t space :
         {MODBUS_INPUT_REGISTERS, MODBUS_DISCRETE_INPUTS, MODBUS_HOLDING_REGISTERS}) {
        // A new set for each space: the spaces are addressed separately, so the same number may
        // occur in two of them.
        std::set<int> taken;
        for (const modbus_entry_t& e : modbus_table()) {
            if (e.space != space) {
                continue;
            }
            // Checks both directions at once: a bit entry outside the discrete inputs fails, and
            // so does a register kind inside them.
            EXPECT_EQ(e.kind == MODBUS_BIT, space == MODBUS_DISCRETE_INPUTS) << e.name;
            // A stride of 0 marks a value that exists once. Other entries are tried for the full
            // number of slots, not just those in use, because a region may be configured in any of
            // them.
            for (int slot = 0; slot < (e.stride == 0 ? 1 : QUILLET_MAX_REGIONS); ++slot) {
                // A kind two registers wide also claims the address after its first. With address
                // 10, stride 4 and width 2, slot 0 would take 10 and 11, and slot 1 would take 14
                // and 15.
                for (int w = 0; w < modbus_width(e.kind); ++w) {
                    int a = e.address + e.stride * slot + w;
                    EXPECT_TRUE(taken.insert(a).second)
                        << e.name << " slot " << slot << " takes register " << a << " again";
                    EXPECT_LT(a, modbus_space_size(space));
                }
            }
        }
    }
}

TEST(ModbusFill, ValuesAndSettingsLandWhereTheTableSays)
{
    modbus_values_t v;
    v.status = 2;
    // Needs 33 bits, so the leading 1 does not fit the register pair and 0x23456789 is what
    // remains.
    v.sequence = 0x123456789ull;
    v.min_c = 18.25;
    v.max_c = 60.1;
    v.mean_c = NAN;
    // Each region is given as minimum, maximum, mean and alarm state, as the checks below read
    // them.
    v.regions = {{20.0, 61.5, 40.0, QUILLET_ALARM_ABOVE}, {-4.0, 30.0, 10.0, QUILLET_ALARM_BELOW}};
    modbus_settings_t s = two_regions();
    // modbus_fill gets bare pointers and no lengths, so each array must be as large as its whole
    // space.
    std::vector<uint16_t> input(static_cast<size_t>(modbus_space_size(MODBUS_INPUT_REGISTERS)));
    std::vector<uint8_t> bits(static_cast<size_t>(modbus_space_size(MODBUS_DISCRETE_INPUTS)));
    std::vector<uint16_t> holding(static_cast<size_t>(modbus_space_size(MODBUS_HOLDING_REGISTERS)));
    modbus_fill(v, s, input.data(), bits.data(), holding.data());

    // Returns a pointer rather than a value, so that a two-register entry can be read through [1]
    // or handed to modbus_words_float.
    auto in = [&](modbus_field_t f, modbus_kind_t k, int slot = 0) {
        return &input[static_cast<size_t>(address_of(MODBUS_INPUT_REGISTERS, f, k, slot))];
    };
    EXPECT_EQ(*in(MODBUS_STATUS, MODBUS_UINT16), 2);
    EXPECT_EQ(*in(MODBUS_REGION_COUNT, MODBUS_UINT16), 2);
    EXPECT_EQ(in(MODBUS_SEQUENCE, MODBUS_UINT32)[0], 0x2345); // the low 32 bits, high word first
    EXPECT_EQ(in(MODBUS_SEQUENCE, MODBUS_UINT32)[1], 0x6789);
    // 18.25 is 182.5 tenths, and the half rounds up to 183.
    EXPECT_EQ(static_cast<int16_t>(*in(MODBUS_FRAME_MIN, MODBUS_TENTHS)), 183);
    EXPECT_EQ(static_cast<int16_t>(*in(MODBUS_FRAME_MEAN, MODBUS_TENTHS)), -32768);
    EXPECT_FLOAT_EQ(modbus_words_float(in(MODBUS_FRAME_MAX, MODBUS_FLOAT32)), 60.1f);
    EXPECT_TRUE(std::isnan(modbus_words_float(in(MODBUS_FRAME_MEAN, MODBUS_FLOAT32))));
    EXPECT_EQ(static_cast<int16_t>(*in(MODBUS_REGION_MAX, MODBUS_TENTHS, 0)), 615);
    EXPECT_EQ(static_cast<int16_t>(*in(MODBUS_REGION_MIN, MODBUS_TENTHS, 1)), -40);
    EXPECT_FLOAT_EQ(modbus_words_float(in(MODBUS_REGION_MEAN, MODBUS_FLOAT32, 1)), 10.0f);
    // The state is signed: an alarm below the limit reads as -1.
    EXPECT_EQ(static_cast<int16_t>(*in(MODBUS_REGION_STATE, MODBUS_INT16, 1)), -1);
    // a slot without a region reads as none
    EXPECT_EQ(static_cast<int16_t>(*in(MODBUS_REGION_MAX, MODBUS_TENTHS, 2)), -32768);
    // The state has no NaN to stand for a missing region, so an empty slot reads 0, the same as no
    // alarm.
    EXPECT_EQ(*in(MODBUS_REGION_STATE, MODBUS_INT16, 2), 0);

    auto hold = [&](modbus_field_t f, modbus_kind_t k, int slot = 0) {
        return &holding[static_cast<size_t>(address_of(MODBUS_HOLDING_REGISTERS, f, k, slot))];
    };
    EXPECT_EQ(*hold(MODBUS_EMISSIVITY, MODBUS_THOUSANDTHS), 950);
    EXPECT_EQ(*hold(MODBUS_ABOVE, MODBUS_TENTHS, 0), 600);
    // phase_a has no lower limit, and a missing threshold uses the same NaN coding as a missing
    // temperature.
    EXPECT_EQ(static_cast<int16_t>(*hold(MODBUS_BELOW, MODBUS_TENTHS, 0)), -32768);
    EXPECT_FLOAT_EQ(modbus_words_float(hold(MODBUS_BELOW, MODBUS_FLOAT32, 1)), 5.0f);
    EXPECT_TRUE(std::isnan(modbus_words_float(hold(MODBUS_ABOVE, MODBUS_FLOAT32, 1))));
}

// The state under test sits in slot 1 beside a quiet slot 0, so a bit written to the wrong slot is
// noticed. A rising state counts as an alarm, while a warning sets only the warning bit.
TEST(ModbusFill, EachStateSetsItsBits)
{
    struct {
        int state;
        int alarm, warning;
    } cases[] = {{QUILLET_ALARM_NONE, 0, 0},
                 {QUILLET_ALARM_ABOVE, 1, 0},
                 {QUILLET_ALARM_BELOW, 1, 0},
                 {2 /* warning */, 0, 1},
                 {3 /* rising */, 1, 0}};
    for (const auto& c : cases) {
        modbus_values_t v;
        v.regions = {{0, 0, 0, QUILLET_ALARM_NONE}, {1, 2, 3, c.state}};
        std::vector<uint16_t> input(static_cast<size_t>(modbus_space_size(MODBUS_INPUT_REGISTERS)));
        // The bits start at 7, so one that modbus_fill leaves unwritten fails even where 0 is
        // expected.
        std::vector<uint8_t> bits(static_cast<size_t>(modbus_space_size(MODBUS_DISCRETE_INPUTS)),
                                  7);
        std::vector<uint16_t> holding(
            static_cast<size_t>(modbus_space_size(MODBUS_HOLDING_REGISTERS)));
        modbus_fill(v, two_regions(), input.data(), bits.data(), holding.data());
        int alarm = address_of(MODBUS_DISCRETE_INPUTS, MODBUS_REGION_ALARM, MODBUS_BIT, 1);
        int warning = address_of(MODBUS_DISCRETE_INPUTS, MODBUS_REGION_WARNING, MODBUS_BIT, 1);
        EXPECT_EQ(bits[static_cast<size_t>(alarm)], c.alarm) << c.state;
        EXPECT_EQ(bits[static_cast<size_t>(warning)], c.warning) << c.state;
        // One address lower is slot 0's alarm bit only while the alarm entry has a stride of 1.
        EXPECT_EQ(bits[static_cast<size_t>(alarm - 1)], 0) << "slot 0 is clear";
    }
}

TEST(ModbusWrite, WritesAreCheckedWholeAndARefusalChangesNothing)
{
    const int e = address_of(MODBUS_HOLDING_REGISTERS, MODBUS_EMISSIVITY, MODBUS_THOUSANDTHS);
    const int above0 = address_of(MODBUS_HOLDING_REGISTERS, MODBUS_ABOVE, MODBUS_TENTHS, 0);
    const int below1 = address_of(MODBUS_HOLDING_REGISTERS, MODBUS_BELOW, MODBUS_TENTHS, 1);
    const int above0_f = address_of(MODBUS_HOLDING_REGISTERS, MODBUS_ABOVE, MODBUS_FLOAT32, 0);
    // The table has this register, but two_regions() fills only slots 0 and 1, so a write to it is
    // refused as a bad address.
    const int above2 = address_of(MODBUS_HOLDING_REGISTERS, MODBUS_ABOVE, MODBUS_TENTHS, 2);
    uint16_t f42[2], finf[2], fnan[2], fhot[2];
    modbus_float_words(42.5f, f42);
    modbus_float_words(INFINITY, finf);
    modbus_float_words(NAN, fnan);
    modbus_float_words(2500.0f, fhot);
    const int ok = 0, bad_address = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
              bad_value = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    // Emissivity is accepted from 10 to 1000 thousandths, so 9 and 1001 are refused. As tenths,
    // -125 becomes -12.5, 0x8000 removes the threshold, and -2800 would be -280 degrees, below
    // absolute zero. A float must be written with both its registers in one request. The last
    // three numbers of a refused case are fillers that the loop never reads.
    struct {
        const char* what;
        int address;
        std::vector<uint16_t> values;
        int code;
        double emissivity, above0, below1; // after, when taken
    } cases[] = {
        {"emissivity", e, {900}, ok, 0.9, 60, 5},
        {"lowest emissivity", e, {10}, ok, 0.01, 60, 5},
        {"emissivity too low", e, {9}, bad_value, 0, 0, 0},
        {"emissivity above 1", e, {1001}, bad_value, 0, 0, 0},
        {"tenths threshold", above0, {705}, ok, 0.95, 70.5, 5},
        {"negative tenths", below1, {static_cast<uint16_t>(-125)}, ok, 0.95, 60, -12.5},
        {"tenths none", above0, {0x8000}, ok, 0.95, NAN, 5},
        {"below absolute zero", below1, {static_cast<uint16_t>(-2800)}, bad_value, 0, 0, 0},
        {"float threshold", above0_f, {f42[0], f42[1]}, ok, 0.95, 42.5, 5},
        {"float none", above0_f, {fnan[0], fnan[1]}, ok, 0.95, NAN, 5},
        {"float infinite", above0_f, {finf[0], finf[1]}, bad_value, 0, 0, 0},
        {"float too hot", above0_f, {fhot[0], fhot[1]}, bad_value, 0, 0, 0},
        {"float's high word alone", above0_f, {f42[0]}, bad_address, 0, 0, 0},
        {"float's low word alone", above0_f + 1, {f42[1]}, bad_address, 0, 0, 0},
        {"ends inside the next float", above0_f, {f42[0], f42[1], f42[0]}, bad_address, 0, 0, 0},
        {"a slot without a region", above2, {100}, bad_address, 0, 0, 0},
        {"a register outside the table", e + 1, {1}, bad_address, 0, 0, 0},
        {"two floats", above0_f, {f42[0], f42[1], fnan[0], fnan[1]}, ok, 0.95, 42.5, 5},
        {"one bad value in a run spoils it",
         above0_f,
         {f42[0], f42[1], fhot[0], fhot[1]},
         bad_value,
         0,
         0,
         0},
    };
    for (const auto& c : cases) {
        // Fresh settings for each case, so no accepted write carries over into the next.
        modbus_settings_t current = two_regions();
        modbus_settings_t next;
        next.emissivity = -1; // untouched on refusal
        std::string error;
        int code = modbus_write(current, c.address, c.values.data(),
                                static_cast<int>(c.values.size()), &next, &error);
        EXPECT_EQ(code, c.code) << c.what << ": " << error;
        // A refusal must leave next exactly as it was passed in and give a reason. This also
        // covers the run whose first float is good and whose second is not: nothing of it may be
        // kept.
        if (c.code != ok) {
            EXPECT_EQ(next.emissivity, -1) << c.what;
            EXPECT_TRUE(next.regions.empty()) << c.what;
            EXPECT_FALSE(error.empty()) << c.what;
            continue;
        }
        EXPECT_DOUBLE_EQ(next.emissivity, c.emissivity) << c.what;
        // Stops the test here, because the checks below index both regions.
        ASSERT_EQ(next.regions.size(), 2u) << c.what;
        if (std::isnan(c.above0)) {
            EXPECT_TRUE(std::isnan(next.regions[0].above_c)) << c.what;
        } else {
            EXPECT_DOUBLE_EQ(next.regions[0].above_c, c.above0) << c.what;
        }
        // Checked after every accepted write, including those aimed elsewhere, to show that the
        // other region's limit survives.
        EXPECT_DOUBLE_EQ(next.regions[1].below_c, c.below1) << c.what;
    }
}

// The command a write becomes goes through the settings reader every other way in uses, and
// comes out as the settings the write asked for.
TEST(ModbusWrite, TheCommandIsTakenBySettingsReaderAsWritten)
{
    modbus_settings_t current = two_regions();
    const int e = address_of(MODBUS_HOLDING_REGISTERS, MODBUS_EMISSIVITY, MODBUS_THOUSANDTHS);
    const int below1 = address_of(MODBUS_HOLDING_REGISTERS, MODBUS_BELOW, MODBUS_TENTHS, 1);
    // The command carries only what changed. Writing 500 gives the emissivity key alone and 77
    // (7.7 degrees) the regions alone, while 950 equals the current 0.95 and gives neither.
    struct {
        int address;
        uint16_t value;
        bool emissivity_key, regions_key;
    } cases[] = {{e, 500, true, false}, {below1, 77, false, true}, {e, 950, false, false}};
    for (const auto& c : cases) {
        modbus_settings_t next;
        std::string error;
        ASSERT_EQ(modbus_write(current, c.address, &c.value, 1, &next, &error), 0) << error;
        std::string command = modbus_settings_command(current, next);
        // the camera's emissivity leads; a region's own is inside "regions"
        EXPECT_EQ(command.rfind("{\"emissivity\"", 0) == 0, c.emissivity_key) << command;
        EXPECT_EQ(command.find("\"regions\"") != std::string::npos, c.regions_key) << command;
        json_value_t parsed;
        ASSERT_EQ(json_parse(command, &parsed, &error), 0) << error;
        quillet_measurement_t m = measure_defaults();
        // The command is applied on top of the current settings, as a value it leaves out must
        // stay as it was: after the threshold write, the emissivity still has to be 0.95.
        m.emissivity = current.emissivity;
        std::vector<quillet_region_t> regions = current.regions;
        ASSERT_EQ(apply_settings_json(parsed, &m, &regions, &error), 0) << error;
        EXPECT_DOUBLE_EQ(m.emissivity, next.emissivity);
        ASSERT_EQ(regions.size(), 2u);
        // The write named only a register, so the region's name has to come through the command
        // unharmed.
        EXPECT_STREQ(regions[1].name, "phase_b");
        EXPECT_DOUBLE_EQ(regions[1].below_c, next.regions[1].below_c);
        EXPECT_DOUBLE_EQ(regions[0].above_c, 60);
    }
}

TEST(ModbusOptions, TheAddressIsLoopbackUnlessGivenAndWritesFollowIt)
{
    // A lone port, or one after a colon, keeps the loopback host. Port 0 is accepted, while 70000
    // exceeds the 16-bit range. Of the names tried, localhost is taken and another host name is
    // refused. On loopback, writing is allowed without the flag; on the other addresses it depends
    // on the flag.
    struct {
        const char* modbus; // null: not given
        bool writable_flag;
        bool ok;
        const char* host;
        int port;
        bool writable;
    } cases[] = {
        {nullptr, false, true, "127.0.0.1", 502, true},
        {"502", false, true, "127.0.0.1", 502, true},
        {":1502", false, true, "127.0.0.1", 1502, true},
        {"localhost:0", false, true, "127.0.0.1", 0, true},
        {"127.0.0.2:502", false, true, "127.0.0.2", 502, true},
        {"0.0.0.0:502", false, true, "0.0.0.0", 502, false},
        {"192.168.1.20:502", true, true, "192.168.1.20", 502, true},
        {"192.168.1.20:70000", false, false, "", 0, false},
        {"plc:502", false, false, "", 0, false},
        {"1.2.3:502", false, false, "", 0, false},
        {"", false, false, "", 0, false},
        {"502:", false, false, "", 0, false},
        {nullptr, true, false, "", 0, false}, // --modbus-writable alone
    };
    for (const auto& c : cases) {
        cli_options_t cli;
        if (c.modbus != nullptr) {
            cli.extra["--modbus"].push_back(c.modbus);
        }
        if (c.writable_flag) {
            cli.extra["--modbus-writable"].push_back("");
        }
        modbus_options_t o;
        std::string error;
        const char* shown = c.modbus != nullptr ? c.modbus : "(none)";
        ASSERT_EQ(modbus_options_from(cli, &o, &error) == 0, c.ok) << shown << ": " << error;
        if (!c.ok) {
            // The message has to name the option at fault; the search also matches
            // --modbus-writable, which begins with the same text.
            EXPECT_NE(error.find("--modbus"), std::string::npos) << shown << ": " << error;
            continue;
        }
        // Without --modbus the server stays off, yet host and port still hold their defaults, as
        // the first case expects.
        EXPECT_EQ(o.on, c.modbus != nullptr) << shown;
        EXPECT_EQ(o.host, c.host) << shown;
        EXPECT_EQ(o.port, c.port) << shown;
        EXPECT_EQ(modbus_options_writable(o), c.writable) << shown;
    }
}

} // namespace
