// The Modbus TCP server of "quillet serve": a unit per camera (1, 2, ... in the order given),
// its registers as modbus_table.h lays them out, the protocol itself libmodbus's.
//
// DESIGN. The server has one thread of its own that waits on its sockets, takes at most
// options.clients connections and answers one request at a time. A camera's thread hands it
// each frame (modbus_server_frame): the few numbers the registers show are copied in under the
// unit's own lock, held only for that copy, so no client, slow, silent or many, ever holds
// back a camera. A request fills the unit's registers from that copy under the same short lock
// and is answered after the lock is let go. A write is checked against the table first, then
// applied whole through the unit's apply (the settings path every other way in takes), and
// refused with an exception, nothing changed, when either says no.
#ifndef QUILLET_TOOLS_MODBUS_SERVER_H
#define QUILLET_TOOLS_MODBUS_SERVER_H

#include <functional>
#include <string>
#include <vector>

#include "modbus/modbus_options.h"
#include "quillet.h"

// What the server needs of one camera. Each is called from the server's thread, or (settings)
// from the camera's thread inside modbus_server_frame.
struct modbus_unit_t {
    std::function<int(void)> status; // 0 offline, 1 online, 2 reconnecting
    // The settings in force: the measurement and all the regions.
    std::function<void(quillet_measurement_t* measurement, std::vector<quillet_region_t>* regions)>
        settings;
    // A settings command (as MQTT's /set takes it), applied whole or refused; *accepted tells.
    std::function<std::string(const std::string& command, bool* accepted)> apply;
};

struct modbus_server_t;

// Listens and starts the server's thread: the server, or null with the reason in *error.
modbus_server_t* modbus_server_start(const modbus_options_t& options,
                                     const std::vector<modbus_unit_t>& units, std::string* error);

// The port it listens on (the one taken when 0 was asked for).
int modbus_server_port(const modbus_server_t* server);

// A camera's frame, from its thread: unit index (0 for unit 1).
void modbus_server_frame(modbus_server_t* server, int index, const quillet_frame_t& frame);

// Closes every connection and stops the thread; frees the server.
void modbus_server_stop(modbus_server_t* server);

#endif
