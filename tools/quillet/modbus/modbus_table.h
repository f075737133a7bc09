// What "quillet serve --modbus" offers each camera's unit: the one register table (every
// address, its type and meaning), the values a frame and the settings put there, and the
// check of a write to the holding registers. The server (modbus_server.h) and the docs' table
// (modbus_table_markdown) both read the table, so they cannot disagree.
//
// Addresses are the protocol's own, from 0. A region's entries repeat for each slot i
// (0 - QUILLET_MAX_REGIONS - 1) at address + stride * i; slot i is the i-th region that is not a
// mask, in the order of the settings. 32-bit values are two registers, the high word first.
#ifndef QUILLET_TOOLS_MODBUS_TABLE_H
#define QUILLET_TOOLS_MODBUS_TABLE_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "quillet.h"

enum modbus_space_t { MODBUS_INPUT_REGISTERS, MODBUS_DISCRETE_INPUTS, MODBUS_HOLDING_REGISTERS };

enum modbus_kind_t {
    MODBUS_UINT16,
    MODBUS_INT16,       // signed, as is
    MODBUS_UINT32,      // two registers
    MODBUS_TENTHS,      // signed tenths of a degree; -32768 none (NaN); saturates at +-3276.7
    MODBUS_THOUSANDTHS, // unsigned thousandths
    MODBUS_FLOAT32,     // IEEE 754, two registers
    MODBUS_BIT
};

enum modbus_field_t {
    MODBUS_STATUS,
    MODBUS_REGION_COUNT,
    MODBUS_SEQUENCE,
    MODBUS_FRAME_MIN,
    MODBUS_FRAME_MAX,
    MODBUS_FRAME_MEAN,
    MODBUS_REGION_MIN,
    MODBUS_REGION_MAX,
    MODBUS_REGION_MEAN,
    MODBUS_REGION_STATE,
    MODBUS_REGION_ALARM,
    MODBUS_REGION_WARNING,
    MODBUS_EMISSIVITY,
    MODBUS_ABOVE,
    MODBUS_BELOW,
    MODBUS_WARN_ABOVE,
    MODBUS_WARN_BELOW
};

struct modbus_entry_t {
    modbus_space_t space;
    int address; // of slot 0 for a region's entry
    int stride;  // 0: once; else a region's, repeated for each slot
    modbus_kind_t kind;
    modbus_field_t field;
    const char* name;
    const char* meaning;
};

// The table, in the order of the docs.
const std::vector<modbus_entry_t>& modbus_table(void);

// Registers (or bits) an entry of this kind takes: 2 for 32-bit values, else 1.
int modbus_width(modbus_kind_t kind);

// How many registers (or bits) of a space the table covers: its highest address + 1.
int modbus_space_size(modbus_space_t space);

// A temperature as the 16-bit tenths register holds it, and back (-32768 is NaN).
uint16_t modbus_tenths(double celsius);
double modbus_from_tenths(uint16_t value);

// A 32-bit float as its two registers, the high word first, and back.
void modbus_float_words(float value, uint16_t* words);
float modbus_words_float(const uint16_t* words);

// One region's values of a frame (masks left out).
struct modbus_region_values_t {
    double min_c, max_c, mean_c;
    int state; // the result's alarm: QUILLET_ALARM_NONE, _ABOVE, _BELOW, ...
};

// What a unit's input registers and discrete inputs show.
struct modbus_values_t {
    int status = 0; // 0 offline, 1 online, 2 reconnecting
    uint64_t sequence = 0;
    double min_c = NAN, max_c = NAN, mean_c = NAN;
    std::vector<modbus_region_values_t> regions;
};

// What a unit's holding registers show: the settings in force, masks included (they take no
// slot).
struct modbus_settings_t {
    double emissivity = 1;
    std::vector<quillet_region_t> regions;
};

// A region's values from a frame's result.
modbus_region_values_t modbus_region_values(const quillet_region_result_t& result);

// True for a region that takes no slot (a mask).
bool modbus_region_is_mask(const quillet_region_t& region);

// Fills the three spaces (each sized by modbus_space_size) from the values and the settings.
void modbus_fill(const modbus_values_t& values, const modbus_settings_t& settings,
                 uint16_t* input_registers, uint8_t* discrete_inputs, uint16_t* holding_registers);

// A write of count holding registers from address: 0 with the changed settings in *next, or the
// protocol's exception code with the reason in *error (MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS for
// an address outside the table, a region slot without a region or a write that covers half of
// a 32-bit value; _ILLEGAL_DATA_VALUE for a value out of range). Nothing is changed then.
int modbus_write(const modbus_settings_t& current, int address, const uint16_t* values, int count,
                 modbus_settings_t* next, std::string* error);

// The settings command (as MQTT's /set takes it) that makes next of current: the emissivity when
// it changed, all the regions when one did.
std::string modbus_settings_command(const modbus_settings_t& current,
                                    const modbus_settings_t& next);

// The register table as the docs show it (Markdown).
std::string modbus_table_markdown(void);

#endif
