// The README's demo game server, built beside the tests so that they can host
// the demo game as a person would.
#include "../../../examples/demo/demo_server.cpp"
