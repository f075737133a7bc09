// The capture session: starts, waits on, stops and describes captures for the host interface
// (the functions of quillet.h are in session.cpp). The threads below report into each capture's
// record (stream/capture_record.h); nothing here is called from below.
#ifndef QUILLET_CAPTURE_SESSION_H
#define QUILLET_CAPTURE_SESSION_H

// Starts Init's capture on the default camera unless one runs; returns at once.
void session_start_classic(void);

#endif
