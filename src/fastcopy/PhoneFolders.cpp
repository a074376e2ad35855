#include "fastcopy/PhoneFolders.h"
