// A small RTSP client of the tests' own, over TCP with the media interleaved in the connection:
// it can set a stream up and then never read again (its receive buffer small, so that the
// server's sends to it back up), send half a request, or read the stream's packets itself.
// Every wait is bounded.
#ifndef QUILLET_TESTS_RTSP_CLIENT_H
#define QUILLET_TESTS_RTSP_CLIENT_H

#include <string>
#include <vector>

struct rtsp_client_t {
    int fd = -1;
    int cseq = 0;
    std::string pending; // read past the last answer: interleaved packets, the next answer
    std::string session; // its Session, once set up
    std::string url;
};

// Connects to rtsp://127.0.0.1:port; receive_buffer > 0 sets the socket's receive buffer first.
// True, or false with the reason in *error.
bool rtsp_client_connect(rtsp_client_t* client, int port, int receive_buffer, std::string* error);

// Sends method for url with the extra header lines and reads its answer (interleaved packets
// before it skipped), for at most timeout_ms: the answer's status code with the whole answer in
// *answer, or -1 (the connection closed, or nothing came in time) with the reason in *answer.
int rtsp_client_request(rtsp_client_t* client, const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers, std::string* answer,
                        int timeout_ms);

// DESCRIBE, SETUP over TCP and PLAY of url (rtsp://127.0.0.1:PORT/PATH): true once playing, or
// false with the refusal or the reason in *error.
bool rtsp_client_play(rtsp_client_t* client, const std::string& url, std::string* error,
                      int timeout_ms);

// Reads interleaved packets until the stream's frames ended (RTP packets with the marker bit)
// number frames, or timeout_ms passed: the frames seen.
int rtsp_client_read_frames(rtsp_client_t* client, int frames, int timeout_ms);

// Bytes the server sent that wait unread in the socket.
int rtsp_client_unread(const rtsp_client_t* client);

// Sends raw bytes as they are (half a request, say): true when all were sent.
bool rtsp_client_send_raw(rtsp_client_t* client, const std::string& bytes);

// Waits up to timeout_ms for the server to close the connection, reading and dropping what
// comes: true when it closed.
bool rtsp_client_wait_closed(rtsp_client_t* client, int timeout_ms);

void rtsp_client_close(rtsp_client_t* client);

#endif
