#include "capture/ErrorKind.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace vellumark;

namespace {

struct KindCase {
    std::string_view errorType;
    TErrorKind kind;
};

class Kinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(Kinds, FromErrorType) {
    EXPECT_EQ(errorKindOf(GetParam().errorType), GetParam().kind) << GetParam().errorType;
}

INSTANTIATE_TEST_SUITE_P(
    ErrorTypes, Kinds,
    ::testing::Values(KindCase{"Error", TErrorKind::Error}, KindCase{"Parse", TErrorKind::Error},
                      KindCase{"Core-error", TErrorKind::Error}, KindCase{"core-ERROR", TErrorKind::Error},
                      KindCase{"Error\r", TErrorKind::Error}, KindCase{"Warning", TErrorKind::Warning},
                      KindCase{"Core-warning", TErrorKind::Warning},
                      KindCase{"Core-Warning\r", TErrorKind::Warning}, KindCase{"Notice", TErrorKind::Notice},
                      KindCase{"NOTICE", TErrorKind::Notice}, KindCase{"Unknown", TErrorKind::Other},
                      KindCase{"", TErrorKind::Other}, KindCase{"\r", TErrorKind::Other},
                      // Only one CR is a line end's; anything more is part of the type.
                      KindCase{"Error\r\r", TErrorKind::Other}, KindCase{"Errors", TErrorKind::Other},
                      KindCase{" Error", TErrorKind::Other},
                      // Case folds letters alone: a CR is no "-", an "@" no "e".
                      KindCase{"Core\rerror", TErrorKind::Other}, KindCase{"Notic@", TErrorKind::Other},
                      KindCase{"wARNINg", TErrorKind::Warning},
                      // Only ASCII letters fold: a Latin-1 byte is not a letter here.
                      KindCase{"P\xc1rse", TErrorKind::Other}));

} // namespace
