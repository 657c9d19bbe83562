// The tag sets of subscriptions, each run against a standard container doing the same steps.
#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "zelk/private/RT_SubscriptionTags.h"

using QUV::detail::BulkChildren;
using QUV::detail::ClientTags;
using QUV::detail::DueCallbacks;
using QUV::detail::PositionBits;
using QUV::detail::TagMap;

namespace {

// One step: 'p' pushes the tag, 'e' erases it through the iterator kept from its push, 'c'
// clears.
struct Step {
    char op;
    int tag;
};

std::vector<int> forward(const ClientTags& t) { return std::vector<int>(t.begin(), t.end()); }

// Steps back from end() before reading, so it covers decrementing end() itself, which std::prev
// needs in the test below. An empty set yields an empty vector.
std::vector<int> backward(const ClientTags& t) {
    std::vector<int> out;
    for (ClientTags::iterator it = t.end(); it != t.begin();) out.push_back(*--it);
    return out;
}

TEST(ClientTags, BehavesAsAListWithStableIterators) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The third case runs 1 2 3, loses 1, and goes on as 2 3 4, 2 4, 2 4 5, 4 5, 5, empty and
    // finally 6, so the front is erased repeatedly while later tags keep their iterators.
    const Case cases[] = {
        {"one client comes and goes", {{'p', 1}, {'e', 1}, {'p', 2}, {'e', 2}}},
        {"later clients queue behind the first", {{'p', 1}, {'p', 2}, {'p', 3}, {'e', 2}, {'e', 3}, {'e', 1}}},
        {"the first leaves while others stay",
         {{'p', 1}, {'p', 2}, {'p', 3}, {'e', 1}, {'p', 4}, {'e', 3}, {'p', 5}, {'e', 2}, {'e', 4}, {'e', 5},
          {'p', 6}}},
        {"the newest leaves first", {{'p', 1}, {'p', 2}, {'p', 3}, {'e', 3}, {'e', 2}, {'p', 4}, {'e', 1}, {'e', 4}}},
        {"cleared and filled again", {{'p', 1}, {'p', 2}, {'c', 0}, {'p', 3}, {'p', 4}, {'e', 3}, {'c', 0}, {'p', 5}}},
    };
    for (const Case& c : cases) {
        ClientTags tags;
        std::list<int> model;
        // Iterators of erased or cleared tags stay in this map but are not used again: no script
        // erases a tag that is gone, and the closing check goes through the model's tags. A new
        // script has to keep to that.
        std::map<int, ClientTags::iterator> at;
        std::map<int, std::list<int>::iterator> model_at;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const std::string where = std::string(c.name) + ", step " + std::to_string(i);
            if (s.op == 'p') {
                tags.push_back(s.tag);
                model.push_back(s.tag);
                // The engine keeps exactly this iterator for the client.
                at[s.tag] = std::prev(tags.end());
                model_at[s.tag] = std::prev(model.end());
                EXPECT_EQ(*at[s.tag], s.tag) << where;
            } else if (s.op == 'e') {
                // Erasing returns the iterator after the erased tag, as std::list does: with 1 2 3
                // held, erasing 2 gives the one at 3, and erasing the last gives end(). End is
                // tested first because it must not be dereferenced.
                const ClientTags::iterator next = tags.erase(at[s.tag]);
                const auto model_next = model.erase(model_at[s.tag]);
                if (model_next == model.end())
                    EXPECT_TRUE(next == tags.end()) << where;
                else
                    EXPECT_EQ(*next, *model_next) << where;
            } else {
                tags.clear();
                model.clear();
            }
            const std::vector<int> expected(model.begin(), model.end());
            EXPECT_EQ(forward(tags), expected) << where;
            EXPECT_EQ(backward(tags), std::vector<int>(expected.rbegin(), expected.rend())) << where;
            EXPECT_EQ(tags.size(), model.size()) << where;
            EXPECT_EQ(tags.empty(), model.empty()) << where;
            if (!model.empty()) {
                EXPECT_EQ(tags.front(), model.front()) << where;
            }
            // Every kept iterator still reads its own tag.
            for (int t : model) EXPECT_EQ(*at[t], t) << where << ", tag " << t;
        }
    }
}

TEST(BulkChildren, HoldsTheChildrenNotCancelledYet) {
    // 'i' inserts, 'e' erases (expecting the count erased), 'n' asks count (expecting it).
    struct Op {
        char op;
        int tag;
        size_t expect;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
    };
    // The expect value of an 'i' is not looked at; inserting a tag already held is judged by the
    // comparison with the set instead. For 'e', 1 means the tag was held and 0 that it was not,
    // which is no error.
    const Case cases[] = {
        {"children in order, cancelled one by one",
         {{'i', 5, 0}, {'i', 6, 0}, {'i', 7, 0}, {'e', 6, 1}, {'n', 6, 0}, {'n', 7, 1}, {'e', 5, 1}, {'e', 7, 1}}},
        {"a tag cancelled twice or never inserted", {{'i', 2, 0}, {'e', 2, 1}, {'e', 2, 0}, {'e', 9, 0}, {'n', 1, 0}}},
        {"tags out of order find their place", {{'i', 10, 0}, {'i', 3, 0}, {'i', 7, 0}, {'i', 12, 0}, {'e', 7, 1}}},
        {"an inserted tag is held once, and again after its cancel",
         {{'i', 4, 0}, {'i', 4, 0}, {'e', 4, 1}, {'n', 4, 0}, {'i', 4, 0}, {'n', 4, 1}}},
        {"negative and extreme tags", {{'i', -3, 0}, {'i', 0, 0}, {'i', 2147483647, 0}, {'e', 0, 1}, {'n', -3, 1}}},
    };
    for (const Case& c : cases) {
        BulkChildren children;
        std::set<int> model;
        for (size_t i = 0; i < c.ops.size(); ++i) {
            const Op& o = c.ops[i];
            const std::string where = std::string(c.name) + ", op " + std::to_string(i);
            if (o.op == 'i') {
                children.insert(o.tag);
                model.insert(o.tag);
            } else if (o.op == 'e') {
                EXPECT_EQ(children.erase(o.tag), o.expect) << where;
                model.erase(o.tag);
            } else {
                EXPECT_EQ(children.count(o.tag), o.expect) << where;
            }
            // Iteration must be in ascending order whatever the order of insertion: 10, 3, 7, 12
            // reads as 3 7 10 12, and as 3 10 12 once 7 is erased.
            EXPECT_EQ(std::vector<int>(children.begin(), children.end()), std::vector<int>(model.begin(), model.end()))
                << where;
            EXPECT_EQ(children.size(), model.size()) << where;
            EXPECT_EQ(children.empty(), model.empty()) << where;
            for (int t : model) EXPECT_EQ(children.count(t), 1u) << where << ", tag " << t;
        }
    }
}

TEST(DueCallbacks, TakesFromTheEndPassingOverForgottenTags) {
    // 'p' pushes the tag, 't' takes one (expecting the tag, 0 for none left), 'f' forgets the
    // tag, 'a' puts the pass's tags aside for an inner one, 'r' gives them back, 'c' clears.
    struct Op {
        char op;
        int tag;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
    };
    // A forgotten tag must not outlast the work it was meant for. In the fourth case 7 is
    // forgotten while only 4 is due, and 4 after it was taken; both are pushed later and must
    // still be taken. In the case of a tag owed by both passes, the inner pass has already taken
    // its 2 when 2 is forgotten, so the forgetting applies to the outer 2 and only 1 is left after
    // the restore.
    const Case cases[] = {
        {"last pushed first", {{'p', 1}, {'p', 2}, {'p', 3}, {'t', 3}, {'t', 2}, {'t', 1}, {'t', 0}}},
        {"forgotten before its turn", {{'p', 1}, {'p', 2}, {'p', 3}, {'f', 2}, {'f', 1}, {'t', 3}, {'t', 0}}},
        {"forgetting what is not due changes nothing",
         {{'p', 1}, {'p', 2}, {'f', 9}, {'t', 2}, {'t', 1}, {'t', 0}}},
        {"once nothing is due, nothing stays forgotten",
         {{'p', 4}, {'f', 7}, {'t', 4}, {'f', 4}, {'p', 7}, {'p', 4}, {'t', 4}, {'t', 7}, {'t', 0}}},
        {"forgotten by an inner pass while put aside",
         {{'p', 1}, {'p', 2}, {'a', 0}, {'p', 5}, {'f', 1}, {'t', 5}, {'t', 0}, {'r', 0}, {'t', 2}, {'t', 0}}},
        {"forgotten while put aside, after the inner pass's last take",
         {{'p', 1}, {'p', 2}, {'a', 0}, {'p', 5}, {'t', 5}, {'f', 2}, {'t', 0}, {'r', 0}, {'t', 1}, {'t', 0}}},
        {"an inner pass's own tag forgotten",
         {{'p', 1}, {'a', 0}, {'p', 5}, {'p', 6}, {'f', 6}, {'t', 5}, {'r', 0}, {'t', 1}, {'t', 0}}},
        {"the same tag owed by both passes",
         {{'p', 1}, {'p', 2}, {'a', 0}, {'p', 2}, {'t', 2}, {'f', 2}, {'r', 0}, {'t', 1}, {'t', 0}}},
        {"cleared", {{'p', 1}, {'p', 2}, {'f', 1}, {'c', 0}, {'t', 0}, {'p', 1}, {'t', 1}}},
        {"cleared by an inner pass: the passes put aside get nothing back",
         {{'p', 1}, {'a', 0}, {'p', 2}, {'a', 0}, {'p', 3}, {'c', 0}, {'r', 0}, {'t', 0}, {'r', 0}, {'t', 0},
          {'p', 4}, {'t', 4}, {'t', 0}}},
        {"a pass put aside after a clear gets its tags back, the earlier one none",
         {{'p', 1}, {'a', 0}, {'c', 0}, {'p', 2}, {'a', 0}, {'p', 3}, {'t', 3}, {'r', 0}, {'t', 2}, {'r', 0},
          {'t', 0}}},
    };
    for (const Case& c : cases) {
        DueCallbacks due;
        // Works as a stack: the pass put aside last is restored first, as nested passes end in
        // reverse order. In the last case the clear falls between two set-asides, so the inner
        // restore brings back 2 while the outer one, older than the clear, brings back nothing.
        std::vector<std::vector<int> > aside;
        for (size_t i = 0; i < c.ops.size(); ++i) {
            const Op& o = c.ops[i];
            const std::string where = std::string(c.name) + ", op " + std::to_string(i);
            switch (o.op) {
            case 'p':
                due.push_back(o.tag);
                break;
            case 't': {
                int t = 0;
                const bool got = due.take(&t);
                // Tag 0 in a script stands for nothing left to take, so the scripts cannot use 0
                // as a real tag.
                EXPECT_EQ(got, o.tag != 0) << where;
                if (got) {
                    EXPECT_EQ(t, o.tag) << where;
                }
                break;
            }
            case 'f':
                due.forget(o.tag);
                break;
            case 'a':
                aside.push_back(due.set_aside());
                // The inner pass must start with nothing due, or it would take the tags of the
                // pass it interrupted.
                EXPECT_TRUE(due.empty()) << where;
                break;
            case 'r':
                due.restore(aside.back());
                aside.pop_back();
                break;
            default:
                due.clear();
            }
        }
    }
}

// Contents, order, lookups and bounds of a TagMap agree with a std::map at every step.
void expect_same(const TagMap<std::shared_ptr<int> >& m, const std::map<int, std::shared_ptr<int> >& model,
                 const std::string& where) {
    // The sizes are compared first, and a mismatch leaves this helper before the walk. Together
    // with the end checks this keeps the iterator from being read past the last entry.
    ASSERT_EQ(m.size(), model.size()) << where;
    EXPECT_EQ(m.empty(), model.empty()) << where;
    auto it = m.begin();
    for (const auto& e : model) {
        ASSERT_NE(it, m.end()) << where;
        EXPECT_EQ(it->first, e.first) << where;
        // Comparing shared pointers compares addresses, so the entry must hold the very object
        // that was filed, not one of equal value.
        EXPECT_EQ(it->second, e.second) << where;
        EXPECT_EQ(m.find(e.first), it) << where;
        ++it;
    }
    EXPECT_EQ(it, m.end()) << where;
}

TEST(TagMap, AgreesWithAnOrderedMapThroughGrowthHolesAndCompaction) {
    struct Case {
        const char* name;
        int tags;           // tags handed out, 1 upwards
        int erase_percent;  // share of the live entries erased after each insertion
        bool out_of_order;  // some insertions below the highest tag
    };
    const Case cases[] = {
        {"tags in a row, never erased", 300, 0, false},
        {"snapshot churn: most erased soon after", 2000, 90, false},
        {"half erased, holes closed and lookups by search", 2000, 50, false},
        {"tags inserted out of order", 500, 30, true},
    };
    for (const Case& c : cases) {
        // The fixed seed gives the same sequence on each run, so a failure at a named tag can be
        // repeated.
        std::mt19937 rng(7);
        TagMap<std::shared_ptr<int> > m;
        std::map<int, std::shared_ptr<int> > model;
        for (int t = 1; t <= c.tags; ++t) {
            // In the out-of-order case each seventh step goes back three: step 7 uses tag 4 and
            // step 14 uses tag 11. Such a tag was handed out before, so it is filed below the
            // highest only if it has been erased meanwhile; otherwise the check below skips it.
            const int tag = c.out_of_order && t % 7 == 0 ? t - 3 : t;
            const std::string where = std::string(c.name) + ", tag " + std::to_string(tag);
            if (!model.count(tag)) {
                auto v = std::make_shared<int>(tag);
                m[tag] = v;
                model[tag] = v;
            }
            if (!model.empty() && static_cast<int>(rng() % 100) < c.erase_percent) {
                auto victim = model.begin();
                std::advance(victim, rng() % model.size());
                // The local pointer from the insertion is gone by now, leaving the two maps as
                // owners. Once the model has dropped its share, expiry after the erase proves that
                // the map keeps no reference in the hole left behind.
                const std::weak_ptr<int> gone = victim->second;
                const int k = victim->first;
                model.erase(victim);
                EXPECT_EQ(m.erase(k), 1u) << where;
                EXPECT_TRUE(gone.expired()) << where << ": the value goes with its entry";
                EXPECT_EQ(m.erase(k), 0u) << where;
                EXPECT_EQ(m.find(k), m.end()) << where;
            }
            // The remainder runs from 0 to t + 1, so the probe runs from -1, below the first tag,
            // up to t. It hits live tags, erased ones and tags never filed.
            const int probe = static_cast<int>(rng() % static_cast<unsigned>(t + 2)) - 1;
            EXPECT_EQ(m.count(probe), model.count(probe)) << where << ", probe " << probe;
            auto ub = m.upper_bound(probe);
            auto mub = model.upper_bound(probe);
            if (mub == model.end())
                EXPECT_EQ(ub, m.end()) << where;
            else if (ub != m.end())
                EXPECT_EQ(ub->first, mub->first) << where;
            else
                ADD_FAILURE() << where << ": upper bound missing";
            expect_same(m, model, where);
        }
        m.clear();
        EXPECT_TRUE(m.empty()) << c.name;
        EXPECT_EQ(m.begin(), m.end()) << c.name;
    }
}

// The next taken position agrees with a std::set through growth past each summary level, sets,
// resets and reassignment.
TEST(PositionBits, NextTakenAgreesWithAnOrderedSet) {
    struct Case {
        const char* name;
        // Three sizes lie one past a power of 64, where one more position no longer fits: 65 is 64
        // + 1, 4097 is 64 * 64 + 1 and 262145 is 64 * 64 * 64 + 1.
        size_t size;       // positions pushed, 0 upwards
        int keep_percent;  // share pushed taken
        int flips;         // random sets and resets afterwards
    };
    const Case cases[] = {
        {"empty", 0, 0, 0},
        {"one word, all free", 64, 0, 10},
        {"one past a word", 65, 50, 50},
        {"two levels, sparse", 4097, 1, 300},
        {"three levels, sparse", 262145, 0, 200},
        {"three levels, dense", 300000, 99, 2000},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(11);
        PositionBits bits;
        std::set<size_t> model;
        for (size_t i = 0; i < c.size; ++i) {
            const bool taken = static_cast<int>(rng() % 100) < c.keep_percent;
            bits.push_back(taken);
            if (taken) model.insert(i);
        }
        ASSERT_EQ(bits.size(), c.size) << c.name;
        // The search includes its starting point and answers size() when nothing is taken from
        // there on. With 3 and 10 taken out of 64, next(3) is 3, next(4) is 10 and next(11) is 64.
        auto check = [&](size_t from, const std::string& where) {
            const auto it = model.lower_bound(from);
            EXPECT_EQ(bits.next(from), it == model.end() ? c.size : *it) << where << ", from " << from;
        };
        for (int f = 0; f < c.flips && c.size > 0; ++f) {
            const size_t i = rng() % c.size;
            const std::string where = std::string(c.name) + ", flip " + std::to_string(f);
            // The position is picked without regard to its state, so setting a taken one and
            // resetting a free one are covered too and must change nothing.
            if (rng() % 2) {
                bits.set(i);
                model.insert(i);
            } else {
                bits.reset(i);
                model.erase(i);
            }
            EXPECT_EQ(bits.test(i), model.count(i) == 1) << where;
            check(0, where);
            check(i, where);
            check(i + 1, where);
            // Starts from 0 to size + 1, so a start at or past the end is allowed and must also
            // answer size().
            check(rng() % (c.size + 2), where);
        }
        // Every taken position in turn, as a walk does.
        std::vector<size_t> walked;
        // The walk ends because next() answers size() after the last taken position. For the empty
        // case next(0) is 0, which is already the size, and the loop does not run.
        for (size_t i = bits.next(0); i < c.size; i = bits.next(i + 1)) walked.push_back(i);
        EXPECT_EQ(walked, std::vector<size_t>(model.begin(), model.end())) << c.name;
        // Rebuilt from a predicate: the same answers.
        PositionBits again;
        again.assign(c.size, [&](size_t i) { return model.count(i) == 1; });
        // The size test also guards the remainder below, which would divide by zero in the empty
        // case.
        for (int p = 0; p < 200 && c.size > 0; ++p) {
            const size_t from = rng() % c.size;
            EXPECT_EQ(again.next(from), bits.next(from)) << c.name << ", assigned, from " << from;
        }
    }
}

// Erase-heavy work as the engine does it: the first entry and the one after a tag come from
// the map at every step, against a std::map doing the same, whatever holes the erasures left.
TEST(TagMap, FirstAndNextEntryAmongManyHoles) {
    enum Order { FROM_FIRST, FROM_LAST, AFTER_A_TAG, EVERY_OTHER_THEN_FIRST, RANDOM_WITH_REFILLS };
    struct Case {
        const char* name;
        int tags;
        Order order;
    };
    const Case cases[] = {
        {"drained from the first tag", 5000, FROM_FIRST},
        {"drained from the first tag, three summary levels", 300000, FROM_FIRST},
        {"drained from the last tag", 5000, FROM_LAST},
        {"drained after a tag in the middle", 5000, AFTER_A_TAG},
        {"every other erased, then the rest from the first", 5000, EVERY_OTHER_THEN_FIRST},
        {"random erasures, erased tags filed again, new tags", 5000, RANDOM_WITH_REFILLS},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(3);
        TagMap<std::shared_ptr<int> > m;
        std::map<int, std::shared_ptr<int> > model;
        // Both maps receive the same shared object, so the pointer comparison in the check below
        // can tell a wrong entry from the right one even when the tags agree.
        auto file = [&](int tag) {
            auto v = std::make_shared<int>(tag);
            m[tag] = v;
            model[tag] = v;
        };
        for (int t = 1; t <= c.tags; ++t) file(t);
        auto check = [&](int probe, const std::string& where) {
            ASSERT_EQ(m.size(), model.size()) << where;
            if (model.empty()) {
                EXPECT_EQ(m.begin(), m.end()) << where;
            } else {
                ASSERT_NE(m.begin(), m.end()) << where;
                EXPECT_EQ(m.begin()->first, model.begin()->first) << where;
            }
            const auto ub = m.upper_bound(probe);
            const auto mub = model.upper_bound(probe);
            if (mub == model.end()) {
                EXPECT_EQ(ub, m.end()) << where << ", after " << probe;
            } else {
                ASSERT_NE(ub, m.end()) << where << ", after " << probe;
                EXPECT_EQ(ub->first, mub->first) << where << ", after " << probe;
                EXPECT_EQ(ub->second, mub->second) << where << ", after " << probe;
            }
        };
        const int middle = c.tags / 2;
        // New tags start above all those filed at first and rise from there, so each is an append,
        // while a refilled victim may go back into the middle.
        int next_new = c.tags + 1;
        // Runs until all is drained. In the refill case a step erases one tag and files 1/3 + 1/5
        // = 8/15 of a tag on average, and after twice the starting number of steps nothing is
        // filed any more, so the loop ends.
        for (int step = 0; !model.empty(); ++step) {
            const std::string where = std::string(c.name) + ", step " + std::to_string(step);
            int victim;
            switch (c.order) {
            case FROM_FIRST:
                victim = m.begin()->first;
                break;
            case FROM_LAST:
                victim = model.rbegin()->first;
                break;
            case AFTER_A_TAG: {
                // With 5000 tags the middle is 2500: the tags 2501 to 5000 go first, each found
                // across a growing run of holes. Then nothing follows the middle, and the rest is
                // drained from the front.
                const auto ub = m.upper_bound(middle);
                victim = ub != m.end() ? ub->first : m.begin()->first;
                break;
            }
            case EVERY_OTHER_THEN_FIRST:
                // With 5000 tags the steps 0 to 2499 erase 1, 3, 5 up to 4999, leaving a hole
                // before each remaining tag. From step 2500 on the first entry goes, starting with
                // 2.
                victim = step < c.tags / 2 ? 2 * step + 1 : m.begin()->first;
                break;
            default: {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                victim = it->first;
                break;
            }
            }
            ASSERT_EQ(m.erase(victim), 1u) << where << ", tag " << victim;
            model.erase(victim);
            if (c.order == RANDOM_WITH_REFILLS && step < 2 * c.tags) {
                if (rng() % 3 == 0) file(victim);
                if (rng() % 5 == 0) file(next_new++);
            }
            check(victim, where);
            // Probing one below the victim makes the search start at or before the fresh hole and
            // pass over it, unless the victim was just filed again, when it must be found.
            check(victim - 1, where);
            check(middle, where);
            // The full comparison walks the whole map, so it is made about once per tenth of the
            // starting tags: with 5000, at the steps 0, 501, 1002 and so on.
            if (step % (c.tags / 10 + 1) == 0) expect_same(m, model, where);
        }
        expect_same(m, model, c.name);
    }
}

// Memory running out at each allocation of an insertion in turn, where the map grows past a word
// and past a summary level, closes holes, or takes a tag below the highest: the map is as it was
// before the failed insertion, and the one that gets through is filed.
TEST(TagMap, AFailedInsertionLeavesTheMapAsItWas) {
    struct Case {
        const char* name;
        int tags;    // filed 1 upwards first
        bool holes;  // then all but every 20th erased: more holes than entries
        int insert;  // the tag inserted under failure
    };
    // In the holes case the multiples of 20 survive, so 200 tags leave 10 entries among 190 holes
    // before 201 is inserted.
    const Case cases[] = {
        {"appended past a word", 64, false, 65},
        {"appended past a summary level", 4096, false, 4097},
        {"holes closed", 200, true, 201},
        {"filed below the highest", 300, false, -5},
    };
    for (const Case& c : cases) {
        TagMap<std::shared_ptr<int> > m;
        std::map<int, std::shared_ptr<int> > model;
        for (int t = 1; t <= c.tags; ++t) {
            auto v = std::make_shared<int>(t);
            m[t] = v;
            model[t] = v;
        }
        for (int t = 1; c.holes && t <= c.tags; ++t) {
            if (t % 20 == 0) continue;
            m.erase(t);
            model.erase(t);
        }
        // The value is made before a failure is armed, so the allocations counted are those of the
        // insertion itself.
        auto v = std::make_shared<int>(c.insert);
        int failures = 0;
        // Fails the first allocation, then on a fresh attempt the second, and so on, until an
        // insertion meets no failure. The limit of 100 stops a loop that would otherwise never
        // end.
        for (long point = 1;; ++point) {
            ASSERT_LT(point, 100) << c.name << ": the insertion never got through";
            zelk_test::fail_allocation_in = point;
            bool failed = false;
            try {
                m[c.insert] = v;
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            // Set back to 0 before anything else, because the comparisons and their message
            // strings allocate memory too.
            zelk_test::fail_allocation_in = 0;
            if (!failed) break;
            ++failures;
            expect_same(m, model, std::string(c.name) + ", failure at allocation " + std::to_string(point));
            // Indexing creates the entry before the value is assigned, so a failure must not leave
            // the tag behind with an empty value.
            EXPECT_EQ(m.count(c.insert), 0u) << c.name;
        }
        // Without a single failure the loop would have tested nothing, so each case has to make
        // the insertion allocate at least once.
        EXPECT_GT(failures, 0) << c.name;
        model[c.insert] = v;
        expect_same(m, model, std::string(c.name) + ", filed");
    }
}

TEST(TagMap, IterationSurvivesErasingAndAppending) {
    TagMap<std::shared_ptr<int> > m;
    for (int t = 1; t <= 10; ++t) m[t] = std::make_shared<int>(t);
    std::vector<int> seen;
    for (auto it = m.begin(); it != m.end(); ++it) {
        seen.push_back(it->first);
        // Visiting 2, 4, 6 and 8 erases 3, 5, 7 and 9 ahead of the iterator, which must pass over
        // them. The bound of 10 keeps the tag 11, appended during the visit to 4, from being
        // erased, so the walk ends with it.
        if (it->first % 2 == 0 && it->first < 10) m.erase(it->first + 1);  // a later entry goes
        if (it->first == 4) m[11] = std::make_shared<int>(11);  // one comes at the end
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 4, 6, 8, 10, 11}));
    EXPECT_THROW(m.at(3), std::out_of_range);
    EXPECT_EQ(*m.at(11), 11);
    // Tag 3 lies below the highest, 11, so this files into the middle rather than at the end, with
    // a value differing from the tag to show that the new object is found.
    m[3] = std::make_shared<int>(33);
    EXPECT_EQ(*m.at(3), 33) << "an erased tag can be filed again";
}

}  // namespace
