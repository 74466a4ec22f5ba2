#include "service/index.h"
