// Every line endpoint a UART model can be connected to.
#pragma once

#include "machine/uart16550/cable.h"
#include "machine/uart16550/pty_endpoint.h"
#include "machine/uart16550/tcp_endpoint.h"
