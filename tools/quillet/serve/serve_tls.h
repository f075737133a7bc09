// HTTPS and WSS in front of the web server: OpenSSL (libssl) takes each TLS connection and passes
// its bytes, both ways, to the server's own listener on loopback.
//
// Why not the web server's own TLS: civetweb 1.15 as Debian builds it loads an unversioned
// libssl.so at run time (only libssl-dev has one) and, with Debian 12's OpenSSL 3, ends the
// process on the first request over TLS. OpenSSL linked as any library is linked has neither
// fault.
//
// DESIGN. One thread accepts; each connection gets a thread of its own that shakes hands and then
// pumps: what the browser sends goes to the server, what the server sends goes to the browser,
// each write blocking only that connection's thread. A browser that reads slowly holds up its own
// pump and, behind it, its own viewer on the server, which then misses frames as any slow viewer
// does; never anyone else. The connections are bounded; one beyond the bound is closed at once.
#ifndef QUILLET_TOOLS_SERVE_TLS_H
#define QUILLET_TOOLS_SERVE_TLS_H

#include <string>

struct serve_tls_t; // made by serve_tls_start, ended by serve_tls_stop

// Listens on host:port (0 a free one) with the certificate (PEM, with its chain) and its key, and
// passes each connection to 127.0.0.1:backend_port; at most connections at once. Null with one
// line in *error (a certificate or key refused, the address taken).
serve_tls_t* serve_tls_start(const std::string& host, int port, const std::string& cert,
                             const std::string& key, int backend_port, int connections,
                             std::string* error);

// The port it listens on.
int serve_tls_port(serve_tls_t* tls);

// Closes every connection and the listener, and frees it.
void serve_tls_stop(serve_tls_t* tls);

#endif
