#include "mux/Http.h"
