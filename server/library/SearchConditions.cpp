#include "server/library/SearchConditions.h"

void SearchConditionList::ClearResults()
{
    for (const auto& token : Tokens) {
        token->Result = false;
        CurrentToken = token.get();
    }
}

void SearchConditionList::Clear()
{
    Tokens.clear();
    CurrentToken = nullptr;
}
