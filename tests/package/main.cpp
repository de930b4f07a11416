/*
 * Exits with 0 only if a newly created Guid is not empty.
 */
#include <orvplayer/orvplayer.h>

int main() { return orvcore::utility::Guid::CreateUnique().IsEmpty() ? 1 : 0; }
