// httpMethodRefusal: the answer to an HTTP request whose method the server does not serve (any
// method but GET, which the front door takes). It reads the rest of the request head, answers
// with an HTTP error and closes: an encoder probing for TLS with "OPTIONS * HTTP/1.1" and an
// Upgrade header gets an answer it understands (and goes on without TLS), and one set to the
// HTTP source protocol (SOURCE, PUT) is told that only the ICY protocol is served. Such a line
// is never taken as a v1 source's password.
//
// Created by the sniffer, which has read the request line; runs on one network thread until it
// reports done or throws, and that thread deletes it. It owns the socket.
#pragma once

#include "foundation/uniString.h"
#include "service/runner/headReader.h"
#include "service/runner/runnable.h"
#include "service/runner/sendState.h"
#include "service/runner/serviceClock.h"

class httpMethodRefusal : public runnable {
public:
    // method: the request line's method; acceptedAt: when the connection was accepted (the
    // head must arrive within the read limit from then).
    httpMethodRefusal(int socket, const uniString::utf8& address, int port,
                      const uniString::utf8& method, serviceSteadyTime acceptedAt);
    ~httpMethodRefusal() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "httpMethodRefusal"; }

    // The answers: to a source method, and to every other method.
    static const char sourceMethodAnswer[];
    static const char otherMethodAnswer[];

private:
    typedef timeSliceResult (httpMethodRefusal::*state_t)();

    timeSliceResult state_GetHeaderLines();
    timeSliceResult state_Send();
    timeSliceResult state_Close();
    // The head is read (or was cut short): answer.
    timeSliceResult answer();

    int socket;
    uniString::utf8 logPrefix;
    uniString::utf8 method;
    headReader head;
    uniString::utf8 line;
    unsigned long lines = 0;
    long lastActivity;
    sendState<state_t> out;
    state_t state;
};
