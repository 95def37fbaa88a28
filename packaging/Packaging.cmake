# Installation and packaging: see packaging/
