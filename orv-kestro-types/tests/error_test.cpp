/*
 * Checks that an error prints its causes after itself and that a box gives up its content only to
 * the matching type.
 */
#include "orv_kestro_types/error.hpp"

#include <gtest/gtest.h>

namespace orv_kestro_types {
namespace {

class Outer final : public ErrorBase<Outer> {
public:
    explicit Outer(BoxError cause) : cause_(std::move(cause)) {}
    std::string display() const override { return "dispatch failure"; }
    const Error* source() const noexcept override { return cause_.get(); }

private:
    // The box owns the cause, so the pointer from source() is valid only while this object lives.
    BoxError cause_;
};

TEST(Error, ChainAndDowncast) {
    BoxError e = std::make_unique<Outer>(box_message("io error"));
    EXPECT_EQ(display_chain(*e), "dispatch failure: io error");
    EXPECT_NE(e->downcast<Outer>(), nullptr);
    EXPECT_EQ(e->downcast<MessageError>(), nullptr);
    auto msg = downcast_box<MessageError>(e);
    EXPECT_EQ(msg, nullptr);
    EXPECT_NE(e, nullptr);  // a failed downcast leaves the box alone
    // A match moves ownership out and empties the box.
    auto outer = downcast_box<Outer>(e);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(e, nullptr);
}

}  // namespace
}  // namespace orv_kestro_types
