#include <gtest/gtest.h>

#include "client/velreg.h"
