#include "fastcopy/FastCopy.h"
