// Keeps the shared test-fixture library non-empty before any fixture exists.
