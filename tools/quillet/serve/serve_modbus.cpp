/*
 * Gives a Modbus server one unit per camera, built from closures that read the camera's state and
 * settings and pass commands to it, and wraps on_frame so that frames reach the server as well.
 * The closures keep raw camera pointers and the wrapped on_frame keeps the server pointer, so both
 * sides rely on the start and stop order given in the header. Without QUILLET_HAVE_MODBUS the
 * options are still parsed, and asking for the server is an error.
 */
#include "serve/serve_modbus.h"

#include <cstdio>

#include "modbus/modbus_options.h"
#if defined(QUILLET_HAVE_MODBUS)
#include "modbus/modbus_server.h"
#endif

struct serve_modbus_t {
#if defined(QUILLET_HAVE_MODBUS)
    modbus_server_t* server = nullptr;
#endif
};

int serve_modbus_start(const cli_options_t& cli,
                       const std::vector<std::unique_ptr<serve_camera_t>>& cameras,
                       const std::function<void(int index, serve_camera_t* camera)>& changed,
                       serve_modbus_t** out, std::string* error)
{
    *out = nullptr;
    modbus_options_t options;
    if (modbus_options_from(cli, &options, error) != 0) {
        return -1;
    }
    if (!options.on) {
        return 0;
    }
#if defined(QUILLET_HAVE_MODBUS)
    std::vector<modbus_unit_t> units;
    for (size_t i = 0; i < cameras.size(); ++i) {
        serve_camera_t* c = cameras[i].get();
        int index = static_cast<int>(i);
        modbus_unit_t unit;
        unit.status = [c] {
            serve_state_t state = serve_camera_state(c);
            return state == SERVE_ONLINE ? 1 : state == SERVE_RECONNECTING ? 2 : 0;
        };
        // Both copies are made under one hold of settings_lock, so the settings and the regions
        // belong to the same moment.
        unit.settings = [c](quillet_measurement_t* m, std::vector<quillet_region_t>* regions) {
            std::lock_guard<std::mutex> hold(c->settings_lock);
            *m = c->measurement;
            *regions = c->regions;
        };
        // changed is captured by copy because this closure is kept in the unit after the call that
        // passed the reference has returned.
        unit.apply = [c, index, changed](const std::string& command, bool* accepted) {
            std::string answer = serve_camera_apply(c, command, accepted);
            if (*accepted && changed) {
                changed(index, c);
            }
            return answer;
        };
        units.push_back(unit);
    }
    auto* m = new serve_modbus_t;
    m->server = modbus_server_start(options, units, error);
    if (m->server == nullptr) {
        delete m;
        return -1;
    }
    modbus_server_t* server = m->server;
    // Hooked in only once the server has started, so a failed start leaves each on_frame as it
    // was. The old function is copied into before; calling on_frame itself from the new one would
    // recurse without end.
    for (size_t i = 0; i < cameras.size(); ++i) {
        auto before = cameras[i]->on_frame;
        int index = static_cast<int>(i);
        cameras[i]->on_frame = [before, server, index](const quillet_frame_t& frame) {
            if (before) {
                before(frame);
            }
            modbus_server_frame(server, index, frame);
        };
    }
    std::printf("quillet serve: modbus %s:%d, units 1 - %zu%s\n", options.host.c_str(),
                modbus_server_port(server), cameras.size(),
                modbus_options_writable(options) ? "" : ", holding registers read-only");
    std::fflush(stdout);
    *out = m;
    return 0;
#else
    (void)cameras;
    (void)changed;
    *error = "--modbus: this build of quillet has no Modbus TCP (it was built without libmodbus)";
    return -1;
#endif
}

void serve_modbus_stop(serve_modbus_t* modbus)
{
    if (modbus == nullptr) {
        return;
    }
#if defined(QUILLET_HAVE_MODBUS)
    modbus_server_stop(modbus->server);
#endif
    delete modbus;
}
