// The protocol mask bits of a listening port: which protocols its connections may speak.
// Constants only.
#pragma once

constexpr int PROTO_HTTP_PAGES = 0x01;       // pages and administration over HTTP
constexpr int PROTO_LARKSPAN1_CLIENT = 0x02; // v1 (ICY/HTTP) listeners
constexpr int PROTO_LARKSPAN2_CLIENT = 0x04; // Quillon 2 listeners over HTTP
constexpr int PROTO_LARKSPAN_SOURCE = 0x08;  // v1 sources
constexpr int PROTO_QUIL2_SOURCE = 0x10;     // Quillon 2 sources
constexpr int PROTO_RTMP_CLIENT = 0x20;      // RTMP listeners

// Every bit that the HTTP front door serves itself.
constexpr int PROTO_ANY_HTTP = PROTO_HTTP_PAGES | PROTO_LARKSPAN1_CLIENT | PROTO_LARKSPAN2_CLIENT;
constexpr int PROTO_ALL = 0x3F;
