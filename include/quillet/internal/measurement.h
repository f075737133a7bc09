// The measurement settings of the command line's internal library (not installed), as the
// library itself has them: their defaults and checks (measurement_defaults, region_defaults,
// measurement_check, regions_check, region_kind_name, region_kind_from_name) and their one JSON
// form (measurement_to_json, measurement_from_json, measurement_field_from_json,
// json_parser_reason), so that a command refuses and writes exactly what a host's setting would.
#ifndef QUILLET_INTERNAL_MEASUREMENT_H
#define QUILLET_INTERNAL_MEASUREMENT_H

// the library's own code for them, built into the internal library as it is into libquillet
#include "temperature/measurement_json.h"
#include "temperature/measurement_settings.h"

#endif
