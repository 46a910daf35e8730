#include "corvane/decode/decode_session.h"

#include <gtest/gtest.h>

TEST(DecodeSession, Placeholder) {}
