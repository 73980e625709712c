/*
 * Turns one table row of product, method and ingredients into a recipe, or into no value when the
 * method is not handled here.
 */
#include "HardcodedGameStuff/DataParsers.hpp"
#include "Qel/Printed.hpp"

namespace tarnwick {

std::optional<Recipe> read_recipe_row(const TabColumns& columns) {
    if (columns.size() < 2) {
        return std::nullopt;
    }
    const std::string& name = columns[0];
    const std::string& method = columns[1];
    // With exactly two columns this is empty.
    const std::vector<std::string> ingredients(columns.begin() + 2, columns.end());
    if (method == "ACOCK" || method == "MIX" || method == "SCOCK") {
        std::vector<std::pair<std::int64_t, std::string>> numbered;
        for (std::size_t i = 0; i < ingredients.size(); ++i) {
            // Numbers start at 1, so the ingredients a and b become the pairs (1, a) and (2, b).
            numbered.emplace_back(static_cast<std::int64_t>(i + 1), ingredients[i]);
        }
        return Recipe{name, {{"type", "cocktailcrafting"}, {"ingredients", printed(numbered)}}};
    }
    // A still row with no ingredient or with several is dropped.
    if ((method == "BSTILL" || method == "MSTILL") && ingredients.size() == 1) {
        return Recipe{name, {{"type", "still"}, {"ingredient", printed(ingredients.front())}}};
    }
    return std::nullopt;
}

}  // namespace tarnwick
