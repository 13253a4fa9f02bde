#include "capture/ErrorKind.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace vellumark;

namespace {

struct TKindCase {
    std::string_view errorType;
    TErrorKind kind;
};

class Kinds : public ::testing::TestWithParam<TKindCase> {};

TEST_P(Kinds, FromErrorType) {
    EXPECT_EQ(errorKindOf(GetParam().errorType), GetParam().kind) << GetParam().errorType;
}

INSTANTIATE_TEST_SUITE_P(
    ErrorTypes, Kinds,
    ::testing::Values(TKindCase{"Error", TErrorKind::Error}, TKindCase{"Parse", TErrorKind::Error},
                      TKindCase{"Core-error", TErrorKind::Error}, TKindCase{"core-ERROR", TErrorKind::Error},
                      TKindCase{"Error\r", TErrorKind::Error}, TKindCase{"Warning", TErrorKind::Warning},
                      TKindCase{"Core-warning", TErrorKind::Warning},
                      TKindCase{"Core-Warning\r", TErrorKind::Warning},
                      TKindCase{"Notice", TErrorKind::Notice}, TKindCase{"NOTICE", TErrorKind::Notice},
                      TKindCase{"Unknown", TErrorKind::Other}, TKindCase{"", TErrorKind::Other},
                      TKindCase{"\r", TErrorKind::Other},
                      // Only one CR is a line end's; anything more is part of the type.
                      TKindCase{"Error\r\r", TErrorKind::Other}, TKindCase{"Errors", TErrorKind::Other},
                      TKindCase{" Error", TErrorKind::Other},
                      // Case folds letters alone: a CR is no "-", an "@" no "e".
                      TKindCase{"Core\rerror", TErrorKind::Other}, TKindCase{"Notic@", TErrorKind::Other},
                      TKindCase{"wARNINg", TErrorKind::Warning},
                      // Only ASCII letters fold: a Latin-1 byte is not a letter here.
                      TKindCase{"P\xc1rse", TErrorKind::Other}));

} // namespace
