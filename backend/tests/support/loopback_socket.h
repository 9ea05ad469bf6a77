#pragma once

// A TCP connection to `port` on 127.0.0.1, as a raw descriptor the caller
// closes; -1 when it cannot be made. A `receive_buffer` in bytes is set
// before connecting, when the window it allows is agreed.
int connect_loopback(int port, int receive_buffer = 0);
