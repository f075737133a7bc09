// The capture record that in-process tests and benches drive the threads with: the default
// camera's, as a host's capture would use it.
#ifndef QUILLET_TESTS_SUPPORT_TEST_CAPTURE_H
#define QUILLET_TESTS_SUPPORT_TEST_CAPTURE_H

#include "stream/capture_record.h"

inline capture_t* test_capture()
{
    return capture_default();
}

// Makes info the test capture's stream and hands back the record's copy, which the threads see.
inline stream_frame_info_t& use_stream(const stream_frame_info_t& info)
{
    test_capture()->stream_frame_info = info;
    return test_capture()->stream_frame_info;
}

#endif
