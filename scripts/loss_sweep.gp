# Data transmissions per message against the loss rate, beside the value for
# independent loss p on data and acknowledgement.
#   gnuplot -e "csv='loss_sweep.csv'; png='loss_sweep.png'" scripts/loss_sweep.gp
set terminal pngcairo size 800,520 font ",11"
set output png
set datafile separator ","
set key top left box opaque
set grid
set xlabel "loss rate (%)"
set ylabel "data transmissions per message"
set xrange [-2:62]
set yrange [0.8:*]
set title "Stop-and-wait at level 2: measured against 1/(1-p)^2"
theory(x) = 1 / (1 - x / 100.0)**2
plot theory(x) with lines lw 2 lc rgb "#1f77b4" title "theory 1/(1-p)^2", \
     csv using 1:4 skip 1 with linespoints pt 7 ps 1.3 lw 1.5 lc rgb "#d62728" \
       title "measured (client trace)"
