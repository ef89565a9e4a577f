/* Anchor source: the library is made of the subsystem object libraries. */
