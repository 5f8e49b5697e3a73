#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "encoders/compute/zvka_substream_processor.h"

namespace ZVK {
namespace {

using testing::ElementsAre;

// Notes its name in a shared log when it goes.
class Noted final : public NVXObject {
public:
    Noted(std::vector<std::string>& log, std::string name) : _log(log), _name(std::move(name)) {}
    ~Noted() override { _log.push_back(_name); }

private:
    std::vector<std::string>& _log;
    std::string _name;
};

// A processor whose chain a test lays out; entry i holds an object named "i".
class LaidOutProcessor final : public CDMSubstreamProcessor {
public:
    LaidOutProcessor(std::vector<std::string>& log, size_t entries, uint16_t head, std::vector<uint16_t> next)
        : CDMSubstreamProcessor("substream fences under test", entries) {
        _head = head;
        for (size_t i = 0; i < entries; ++i) {
            _entries[i] = {makeRef<Noted>(log, std::to_string(i)), next[i]};
        }
    }
};

TEST(SubstreamProcessor, TeardownReleasesTheChainInItsOrderBeforeTheRestOfTheTable) {
    struct Case {
        uint16_t head;
        std::vector<uint16_t> next;
        std::vector<std::string> released;
    };
    const Case cases[] = {
        // Chain 3 -> 1 -> 2; entry 0 and the unchained entry 4 go with the table.
        {3, {2, 2, 0, 1, 0}, {"3", "1", "2", "0", "4"}},
        // An empty chain: head 0, although entry 0 links on.
        {0, {1, 2, 0}, {"0", "1", "2"}},
        // A link that points back into the chain ends it rather than running round.
        {1, {0, 2, 1}, {"1", "2", "0"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        { const LaidOutProcessor processor(log, c.next.size(), c.head, c.next); }
        EXPECT_EQ(log, c.released) << "head " << c.head;
    }
}

}  // namespace
}  // namespace ZVK
