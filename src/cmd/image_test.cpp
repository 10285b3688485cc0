#include "cmd/image.h"

#include <gtest/gtest.h>
