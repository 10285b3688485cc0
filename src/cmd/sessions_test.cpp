#include "cmd/sessions.h"

#include <gtest/gtest.h>
