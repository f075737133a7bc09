// The temperature stage of the frame pipeline.
#ifndef QUILLET_TEMPERATURE_TEMPERATURE_THREAD_H
#define QUILLET_TEMPERATURE_TEMPERATURE_THREAD_H

// Thread routine; arg is the capture record. Measures the fixed rectangle on the
// first and then every 25th temperature frame it is handed, and prints the result.
void* temperature_thread(void* arg);

#endif
