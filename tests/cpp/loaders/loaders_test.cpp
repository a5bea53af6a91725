// Native checks the Python tests cannot reach: a loader that throws under load_concurrent fills
// only its own slot.
#include <gtest/gtest.h>

#include <stdexcept>

#include "loaders/loader.hpp"

using namespace corvane;
using namespace corvane::loaders;

namespace {

struct Fixed final : Loader {
    std::string text;
    explicit Fixed(std::string t) : text(std::move(t)) {}
    LoaderResult<Documents> load() const override {
        core::Document d;
        d.content = text;
        return Documents{d};
    }
};

struct Throwing final : Loader {
    LoaderResult<Documents> load() const override { throw std::runtime_error("boom"); }
};

struct Failing final : Loader {
    LoaderResult<Documents> load() const override { return std::unexpected(LoaderError::io("gone")); }
};

}  // namespace

TEST(LoadConcurrent, FaultsStayInTheirOwnSlot) {
    std::vector<LoaderPtr> loaders{std::make_shared<Fixed>("a"), std::make_shared<Throwing>(),
                                   std::make_shared<Failing>(), std::make_shared<Fixed>("d")};
    for (std::size_t limit : {0u, 1u, 2u, 8u}) {
        auto results = load_concurrent(loaders, limit);
        ASSERT_EQ(results.size(), 4u);
        ASSERT_TRUE(results[0].has_value());
        EXPECT_EQ((*results[0])[0].content, "a");
        ASSERT_FALSE(results[1].has_value());
        EXPECT_EQ(results[1].error().to_string(), "loader task panicked: task panicked: boom");
        ASSERT_FALSE(results[2].has_value());
        EXPECT_EQ(results[2].error().to_string(), "io: gone");
        ASSERT_TRUE(results[3].has_value());
        EXPECT_EQ((*results[3])[0].content, "d");
    }
    EXPECT_TRUE(load_concurrent({}, 4).empty());
}
