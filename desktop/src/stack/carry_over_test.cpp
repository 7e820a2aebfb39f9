// The person table of the carry-over, from the names of the old person volumes.

#include "stack/carry_over.h"

#include <gtest/gtest.h>

namespace zephlin::stack {
namespace {

// Covers the edges of the id rule: empty, 64 against 65 characters, a dash in front, a dot in
// front or inside, another namespace, and a name without the person part. The repeated last name
// shows that a duplicate adds no second person. Persons are gathered before the table[...]
// lookups, since indexing a map can insert an entry, and they come out sorted whatever the input
// order.
TEST(CarryOverPersons, OnlyTheNamespacesPersonVolumesWithValidIdsCount) {
    std::map<std::string, PersonVolumes> table;
    for (const std::string& name : std::vector<std::string>
         {"ns-workspace-person-b", "ns-profile-person-a", "ns-workspace-person-a", "ns-workspace-person-",
          "ns-workspace-person-" + std::string(65, 'x'), "ns-workspace-person-" + std::string(64, 'y'),
          "ns-workspace-person--x", "ns-profile-person-.x", "ns-profile-person-a.b", "other-workspace-person-c",
          "ns-workspace-d", "ns-profile-person-b_2", "ns-profile-person-b_2"})
        add_person_volume(table, "ns", name);
    std::vector<std::string> persons;
    for (const auto& [person, volumes] : table) persons.push_back(person);
    EXPECT_EQ(persons, (std::vector<std::string>{"a", "b", "b_2", std::string(64, 'y')}));
    EXPECT_EQ(table["a"].workspace, "ns-workspace-person-a");
    EXPECT_EQ(table["a"].profile, "ns-profile-person-a");
    EXPECT_EQ(table["b"].profile, std::nullopt);
    EXPECT_EQ(table["b_2"].workspace, std::nullopt);
}

}  // namespace
}  // namespace zephlin::stack
