// The pipeline as help() describes it, read from the one table in core/pipeline.cpp, so the texts
// cannot drift from what optimize_network runs.
#pragma once

#include "core/passes.hpp"

#include <string>

namespace qv {

// "Pipeline step 11 of 37; runs unless ..." for a pass, or a line saying that the pipeline does
// not run it.
std::string pipeline_step_text(Pass pass);
// Every step, one line each: its number, when it runs, its passes.
std::string pipeline_table_text();
// The skip keys and the option switches, each with the steps it turns off or on.
std::string pipeline_switches_text();

}  // namespace qv
