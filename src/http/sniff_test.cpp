#include "http/sniff.h"

#include <gtest/gtest.h>
