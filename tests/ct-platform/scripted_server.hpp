// The scripted helper stand-in now lives with the shared fixtures.
#pragma once

#include "support/scripted_server.hpp"
