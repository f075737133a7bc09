// serve's cameras offered over Modbus TCP (--modbus): each camera a unit of the server of the
// modbus/ room, its status, settings and settings changes those of serve's camera.
#ifndef QUILLET_TOOLS_SERVE_MODBUS_H
#define QUILLET_TOOLS_SERVE_MODBUS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "serve/serve_camera.h"

struct serve_modbus_t;

// Starts the server when --modbus was given, before the cameras run: each camera's frames then
// go to it too (after what on_frame did before), and a change it makes is told to changed (as
// the page's are). 0 with *out the server (null without --modbus), or -1 with the reason.
int serve_modbus_start(const cli_options_t& cli,
                       const std::vector<std::unique_ptr<serve_camera_t>>& cameras,
                       const std::function<void(int index, serve_camera_t* camera)>& changed,
                       serve_modbus_t** out, std::string* error);

// Stops it (null: nothing), once the cameras' threads have stopped.
void serve_modbus_stop(serve_modbus_t* modbus);

#endif
