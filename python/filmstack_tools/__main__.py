from .apps.sweep import main

raise SystemExit(main())
