#include "failure.h"

#include <gtest/gtest.h>

// Each part of a place shows only where the failure has it, and hostile bytes of a name or a
// word never reach the terminal as they are.
TEST(FailureMessage, ShowsEachPartOfThePlaceThatIsGiven)
{
    struct Case
    {
        Failure failure;
        std::string message;
    };
    const std::string longWord(100, 'x');
    const Case cases[] = {
        { { .reason = "no table found" }, "iptxt: no table found" },
        { { .reason = "is a directory", .place = { .name = "ip.txt" } },
            "iptxt: ip.txt: is a directory" },
        { { .reason = "bad row", .place = { .name = "ip.txt", .line = 17 } },
            "iptxt: ip.txt:17: bad row" },
        { { .reason = "bad row", .place = { .line = 3 } }, "iptxt: :3: bad row" },
        { { .reason = "is no share", .place = { .word = "ten" } }, "iptxt: \"ten\" is no share" },
        { { .reason = "is no country", .place = { .name = "sync.conf", .line = 4, .word = "FR" } },
            "iptxt: sync.conf:4: \"FR\" is no country" },
        { { .reason = "gone", .place = { .name = "a\x1b[2Jb\xff" } },
            "iptxt: a\\x1B[2Jb\\xFF: gone" },
        { { .reason = "too long", .place = { .word = longWord } },
            "iptxt: \"" + std::string(80, 'x') + "...\" too long" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(failureMessage("iptxt", c.failure), c.message);
    EXPECT_EQ(failureMessage("iptxt sync", cases[1].failure), "iptxt sync: ip.txt: is a directory");
}

TEST(FailureMessage, NamedFillsOnlyAPlaceWithoutName)
{
    EXPECT_EQ(named({ .reason = "r" }, "t.txt").place.name, "t.txt");
    EXPECT_EQ(named({ .reason = "r", .place = { .name = "a" } }, "t.txt").place.name, "a");
    EXPECT_EQ(named({ .reason = "r", .place = { .line = 2 } }, "t.txt").place,
        (Place { .name = "t.txt", .line = 2 }));
}
