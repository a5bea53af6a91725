// The blocking bridge: waits with the interpreter lock released.
#include "python/runtime.hpp"
