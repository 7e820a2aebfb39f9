#pragma once
// Points the setup-window dispatcher (`commands::invoke_handler`) at a table of the given commands
// for as long as this lives, so a subsystem's tests call its commands as the page would without the
// program's whole table.

#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zephlin::testing {

class ScopedCommandTable {
public:
    explicit ScopedCommandTable(std::vector<commands::Command> commands) {
        auto made = commands::CommandTable::make(std::move(commands));
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
        if (made) table_ = std::move(*made);
        commands::use_command_table_for_testing(&table_);
    }
    ~ScopedCommandTable() { commands::use_command_table_for_testing(nullptr); }
    ScopedCommandTable(const ScopedCommandTable&) = delete;
    ScopedCommandTable& operator=(const ScopedCommandTable&) = delete;

private:
    commands::CommandTable table_;
};

}  // namespace zephlin::testing
