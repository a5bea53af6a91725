// The Jupyter notebook loader: one document per selected cell, or one for the whole notebook,
// optionally with each cell's text outputs.
#pragma once

#include <string>
#include <vector>

#include "loaders/loader.hpp"

namespace corvane::loaders {

struct NotebookOptions {
    std::string path;
    bool include_outputs = false;
    std::vector<std::string> cell_types{"code", "markdown"};
    bool concat_into_one_doc = false;
};

LoaderResult<Documents> load_notebook(const NotebookOptions& options);

}  // namespace corvane::loaders
