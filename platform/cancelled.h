#pragma once

#include <exception>

// Thrown where work gives up because it was asked to stop; whoever asked expects no answer.
class Cancelled : public std::exception {
public:
    const char *what() const noexcept override { return "cancelled"; }
};
