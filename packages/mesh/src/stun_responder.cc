// A UDP STUN responder for relay hosts (being written).
#include "stun_responder.h"
